// Follow-up questions and examples from the history, without a browser:
// - choosing the examples for a question among 1,000 history entries of one
//   connection (goal: at most 10 ms median), the first time (each entry's
//   words split and stemmed) and again (those words held);
// - the prompt's size with a thread and five examples at each provider's
//   default context window, over a schema of 120 tables, in estimated tokens
//   (a third of the characters, as the app budgets) and in OpenAI's o200k
//   tokens, with how much of the thread and the schema went in.
// Printed, never asserted: the machine's load is not the code's fault.
import { loadavg } from 'node:os';

import { encode } from 'gpt-tokenizer/encoding/o200k_base';
import { expect, test } from 'vitest';

import { answerRoom, planPrompt } from '../core/generation/generation';
import { chooseExamples, MAX_EXAMPLES } from '../core/history/examples';
import type { HistoryEntry } from '../core/history/history';
import type { Exchange } from '../core/history/threads';
import { providers } from '../core/providers/index';
import { estimateTokens } from '../core/schema/schemaChoice';
import { DEFAULT_CONTEXT_TOKENS } from '../core/settings/document';
import { table } from '../core/testing/catalogRows';

const ENTRIES = 1_000;
const QUESTIONS = 200;
// Runs before the measured ones, so that the figures are not the engine's compiling.
const WARM_UP = 20;
const GOAL_MS = 10;

// A small deterministic generator, so that every run measures the same history.
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1_664_525) + 1_013_904_223) >>> 0;
    return state / 2 ** 32;
  };
}

const SUBJECTS = ['customers', 'orders', 'invoices', 'products', 'suppliers', 'shipments', 'refunds', 'employees', 'stores', 'payments',
  'categories', 'reviews', 'subscriptions', 'coupons', 'warehouses', 'returns', 'carts', 'sessions', 'campaigns', 'tickets'];
const MEASURES = ['revenue', 'count', 'average value', 'total amount', 'median delay', 'share', 'growth', 'number', 'sum of discounts', 'top ten'];
const GROUPS = ['per country', 'per month', 'by category', 'by region', 'per week', 'by channel', 'per store', 'by age group', 'per day', 'by plan'];
const PERIODS = ['last year', 'this quarter', 'since January', 'in 2025', 'over the last 30 days', 'yesterday', 'this month', 'last week'];

function questionOf(random: () => number): string {
  const pick = <T>(list: readonly T[]) => list[Math.floor(random() * list.length)]!;
  return `What is the ${pick(MEASURES)} of ${pick(SUBJECTS)} ${pick(GROUPS)} ${pick(PERIODS)}?`;
}

function sqlOf(random: () => number): string {
  const subject = SUBJECTS[Math.floor(random() * SUBJECTS.length)]!;
  return `SELECT country, count(*) AS n, sum(amount) AS total\nFROM ${subject}\nWHERE created_at >= now() - interval '1 year'\nGROUP BY country\nORDER BY total DESC;`;
}

// The history as the store keeps it: newest first, most of it successful.
function history(seed: number): HistoryEntry[] {
  const random = generator(seed);
  return Array.from({ length: ENTRIES }, (_, i) => ({
    at: new Date(Date.UTC(2026, 0, 1) + (ENTRIES - i) * 60_000).toISOString(),
    connectionId: 'shop',
    connection: 'Shop',
    question: questionOf(random),
    sql: sqlOf(random),
    rowCount: random() < 0.8 ? 1 + Math.floor(random() * 500) : null,
    error: random() < 0.15 ? 'ERROR:  column "x" does not exist' : null,
    elapsedMs: 12,
  }));
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? Number.NaN;
const p95 = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)] ?? Number.NaN;
const ms = (value: number) => `${value.toFixed(2)} ms`;

test(`choosing examples among ${ENTRIES.toLocaleString('en-US')} history entries`, () => {
  const random = generator(7);
  for (let i = 0; i < WARM_UP; i += 1) chooseExamples(history(500 + i), 'shop', questionOf(random));
  const questions = Array.from({ length: QUESTIONS }, () => questionOf(random));
  const first = { wall: [] as number[], cpu: [] as number[] };
  const again = { wall: [] as number[], cpu: [] as number[] };
  let chosen = 0;
  // The wall time, and the processor time, which a machine busy with others inflates less.
  const timed = (into: { wall: number[]; cpu: number[] }, run: () => void) => {
    const cpu = process.cpuUsage();
    const started = performance.now();
    run();
    into.wall.push(performance.now() - started);
    const used = process.cpuUsage(cpu);
    into.cpu.push((used.user + used.system) / 1000);
  };
  questions.forEach((question, i) => {
    // A history of new entry objects: their words are not held yet, as at
    // the first question after a start.
    const entries = history(1_000 + i);
    timed(first, () => (chosen += chooseExamples(entries, 'shop', question).length));
    timed(again, () => chooseExamples(entries, 'shop', question));
  });
  const verdict = (value: number) => (value <= GOAL_MS ? 'ok' : 'OVER');
  const line = (label: string, { wall, cpu }: { wall: number[]; cpu: number[] }) =>
    `  ${label.padEnd(26)} median ${ms(median(wall))} (processor ${ms(median(cpu))})  p95 ${ms(p95(wall))}  ${verdict(median(wall))}`;
  process.stdout.write(
    [
      '',
      `Examples among ${ENTRIES} entries, ${QUESTIONS} questions (goal: median <= ${GOAL_MS} ms; load average ${loadavg()[0]!.toFixed(1)})`,
      line('first time (words split):', first),
      line('again (words held):', again),
      `  examples chosen per question: ${(chosen / QUESTIONS).toFixed(2)} (at most ${MAX_EXAMPLES})`,
      '',
    ].join('\n'),
  );
  expect(chosen).toBeGreaterThan(0);
});

test('the prompt with a thread and examples at the default context windows', () => {
  const random = generator(11);
  const tables = Array.from({ length: 120 }, (_, i) =>
    table('public', `${SUBJECTS[i % SUBJECTS.length]!}_${Math.floor(i / SUBJECTS.length)}`, [
      ['id', 'integer'],
      ['country', 'text'],
      ['amount', 'numeric'],
      ['created_at', 'timestamp with time zone'],
      ['status', 'text'],
      ['customer_id', 'integer'],
      ['note', 'text'],
    ]),
  );
  const catalog = { serverVersion: '16.4', searchPath: ['public'], tables };
  const thread: Exchange[] = Array.from({ length: 10 }, () => ({ question: questionOf(random), sql: sqlOf(random) }));
  const question = 'Only the top five, and add the number of customers';
  const examples = chooseExamples(history(3), 'shop', thread.at(-1)!.question);
  const windows = [
    { family: providers[0]!, window: DEFAULT_CONTEXT_TOKENS.openAi },
    { family: providers[1]!, window: DEFAULT_CONTEXT_TOKENS.lmStudio },
    { family: providers[2]!, window: DEFAULT_CONTEXT_TOKENS.compatible },
  ];
  const rows = windows.map(({ family, window }) => {
    const answerTokens = answerRoom(window, family.outputLimit('gpt-4o'));
    const without = planPrompt(catalog, question, { contextTokens: window, answerTokens });
    const plan = planPrompt(catalog, question, { contextTokens: window, answerTokens }, [], { thread, examples });
    return [
      `${family.label} ${window.toLocaleString('en-US')}`.padEnd(34),
      String(estimateTokens(plan.prompt)).padStart(9),
      String(encode(plan.prompt).length).padStart(8),
      String(estimateTokens(without.prompt)).padStart(10),
      `${plan.conversation.threadSent}/${plan.conversation.threadTotal}`.padStart(8),
      String(plan.conversation.examples.length).padStart(9),
      `${plan.context.sent.length}/${without.context.sent.length}/${tables.length}`.padStart(13),
    ].join('');
  });
  process.stdout.write(
    [
      '',
      `Prompt with a thread of ${thread.length} exchanges and ${examples.length} examples, a schema of ${tables.length} tables`,
      `${''.padEnd(34)}${'est.tok'.padStart(9)}${'o200k'.padStart(8)}${'no thread'.padStart(10)}${'thread'.padStart(8)}${'examples'.padStart(9)}${'tables w/wo'.padStart(13)}`,
      ...rows,
      '',
    ].join('\n'),
  );
  expect(rows).toHaveLength(3);
});
