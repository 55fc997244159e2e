// Examples for the model from the user's own history: earlier questions asked
// of the same connection whose SQL ran without an error and returned at least
// one row, the most similar to the new question first. A run that returned
// nothing may well have been a wrong answer, so only rows count as success.
// Similarity uses the same words, stems and rarity as the choice of tables:
// local and deterministic, no model, no download.
import { questionTerms } from '../schema/schemaChoice';
import type { HistoryEntry } from './history';

export interface Example {
  question: string;
  sql: string;
}

export const MAX_EXAMPLES = 5;
// Below this share of the two questions' weighted words in common, an earlier
// question is about something else and would only mislead.
export const MIN_SIMILARITY = 0.2;

// The terms of a question are computed once per history entry.
const termsOf = new WeakMap<HistoryEntry, Set<string>>();

function entryTerms(entry: HistoryEntry): Set<string> {
  let found = termsOf.get(entry);
  if (!found) termsOf.set(entry, (found = new Set(questionTerms(entry.question ?? ''))));
  return found;
}

// Whether an entry of `connectionId` may be an example at all.
export function usableExample(entry: HistoryEntry, connectionId: string): boolean {
  return (
    entry.connectionId === connectionId &&
    entry.question !== null &&
    entry.question.trim() !== '' &&
    entry.error === null &&
    entry.rowCount !== null &&
    entry.rowCount > 0 &&
    // Part of an SQL text teaches the model to write part of one.
    entry.sqlCut !== true &&
    entry.notExample !== true
  );
}

export interface ExampleOptions {
  limit?: number;
  // SQL texts that are the prompt's already (the thread's): not examples too.
  besides?: readonly string[];
}

// The most similar earlier questions of `connectionId` and their SQL, at most
// `limit`, from `entries` as the history keeps them (newest first). Each
// question and SQL counts once, as its newest run; a pair the user marked
// "Don't use as an example" is never one, whichever run was marked. Between
// equally similar ones the newer wins.
export function chooseExamples(
  entries: readonly HistoryEntry[],
  connectionId: string,
  question: string,
  { limit = MAX_EXAMPLES, besides = [] }: ExampleOptions = {},
): Example[] {
  const asked = new Set(questionTerms(question));
  if (asked.size === 0 || limit <= 0) return [];
  const pairKey = (entry: HistoryEntry) => `${entry.question ?? ''}\u0000${entry.sql}`;
  const marked = new Set(entries.filter((entry) => entry.notExample === true && entry.connectionId === connectionId).map(pairKey));
  const skipped = new Set(besides);
  const seen = new Set<string>();
  const candidates: { entry: HistoryEntry; terms: Set<string> }[] = [];
  for (const entry of entries) {
    if (!usableExample(entry, connectionId) || skipped.has(entry.sql)) continue;
    const key = pairKey(entry);
    if (seen.has(key) || marked.has(key)) continue;
    seen.add(key);
    candidates.push({ entry, terms: entryTerms(entry) });
  }
  // A word found in few earlier questions says more than one found in many.
  const counts = new Map<string, number>();
  for (const { terms } of candidates) for (const term of terms) counts.set(term, (counts.get(term) ?? 0) + 1);
  const weight = (term: string) => Math.log(1 + (candidates.length + 1) / ((counts.get(term) ?? 0) + 1));
  const askedWeight = [...asked].reduce((sum, term) => sum + weight(term), 0);
  const scored: { entry: HistoryEntry; score: number; order: number }[] = [];
  candidates.forEach(({ entry, terms }, order) => {
    let shared = 0;
    let union = askedWeight;
    for (const term of terms) {
      if (asked.has(term)) shared += weight(term);
      else union += weight(term);
    }
    const score = union === 0 ? 0 : shared / union;
    if (score >= MIN_SIMILARITY) scored.push({ entry, score, order });
  });
  scored.sort((a, b) => b.score - a.score || a.order - b.order);
  return scored.slice(0, limit).map(({ entry }) => ({ question: entry.question!, sql: entry.sql }));
}
