// The worker's answer to a query: one JSON document with `columns`, `rows` and
// `error`. Integers beyond 2^53 (bigint columns) keep every digit as a bigint;
// the worker writes every other number in a form that reads back exactly.
import { parse as parseLossless } from 'lossless-json';

export type ResultValue = null | boolean | number | bigint | string;
export type ResultRow = Record<string, ResultValue>;

export interface ResultDocument {
  columns: string[];
  rows: ResultRow[];
  error: string | null;
}

const integerText = /^-?\d+$/;

function exactNumber(source: string): number | bigint {
  const value = Number(source);
  return Number.isSafeInteger(value) || !integerText.test(source) ? value : BigInt(source);
}

type SourceReviver = (key: string, value: unknown, context: { source?: string }) => unknown;
// The reviver's third argument is newer than the library's typings.
type Reviver = Parameters<typeof JSON.parse>[1];

// Whether JSON.parse hands revivers the source text of each number.
export const parserGivesSource: boolean = (() => {
  try {
    const probeReviver: SourceReviver = (_key, value, context) =>
      typeof value === 'number' ? context?.source : value;
    const probe = JSON.parse('[9007199254740993]', probeReviver as Reviver) as unknown[];
    return probe[0] === '9007199254740993';
  } catch {
    return false;
  }
})();

const keepLongIntegers: SourceReviver = (_key, value, context) =>
  typeof value === 'number' && !Number.isSafeInteger(value) && context?.source !== undefined
    ? exactNumber(context.source)
    : value;

// Only a run of 16 or more digits can be an integer that a double cannot hold.
const mayHoldLongInteger = /\d{16}/;

export function parseExactJson(text: string, useSourceText = parserGivesSource): unknown {
  if (!mayHoldLongInteger.test(text)) return JSON.parse(text);
  if (useSourceText) return JSON.parse(text, keepLongIntegers as Reviver);
  return parseLossless(text, null, exactNumber);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function parseResultDocument(text: string): ResultDocument {
  const document = parseExactJson(text);
  if (!isRecord(document)) throw new Error('the worker answered with something other than a result document');
  const { columns, rows, error } = document;
  if (typeof error === 'string' && error !== '') return { columns: [], rows: [], error };
  const validColumns = Array.isArray(columns) && columns.every((column) => typeof column === 'string');
  if (!validColumns || !Array.isArray(rows) || !rows.every(isRecord)) {
    throw new Error('the worker answered with something other than a result document');
  }
  return { columns, rows: rows as ResultRow[], error: null };
}
