// Reads a batch line of long values without JSON.parse. A row holding a value
// of many megabytes makes a line of as many: JSON.parse would spend about a
// second per hundred megabytes on the page's only thread, copying every
// character into a new text, and batches of texts of some kilobytes each fill
// the heap with copies the collector then moves about, in pauses of hundreds
// of milliseconds. The worker's lines have one fixed form
//   {"count":n,"values":[[v,…],…]}
// so the line is walked here instead: a text without escapes becomes a slice
// of the line (no copy: the engine keeps a view of the line's characters),
// found by the engine's own search for its closing quote; a text with escapes
// goes to JSON.parse alone; numbers, flags and NULL are read as they stand.
// Anything off that form gives null, and the caller reads the line with
// JSON.parse, which then says what is wrong with it. (A raw control character
// inside a text, which JSON forbids and the worker never writes, is not
// looked for: the text keeps it.)

const QUOTE = 34;
const BACKSLASH = 92;
const COMMA = 44;
const OPEN = 91;
const CLOSE = 93;

const NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

// Lines from this length on are walked when their values are this long on
// average; batches of numbers and short texts are read faster by JSON.parse.
export const WALKED_LINE_LENGTH = 64 * 1024;
export const LONG_VALUE_LENGTH = 256;

const HEAD = '{"count":';
const VALUES = ',"values":[';

// Whether a batch line of `width` columns is worth walking, told from its
// length and the count at its start alone.
export function worthWalking(line: string, width: number): boolean {
  if (line.length < WALKED_LINE_LENGTH || !line.startsWith(HEAD)) return false;
  const count = Number(line.slice(HEAD.length, line.indexOf(',', HEAD.length)));
  return Number.isSafeInteger(count) && line.length >= LONG_VALUE_LENGTH * Math.max(1, count * width);
}

export interface WalkedBatch {
  count: unknown;
  values: unknown[][];
}

class LineWalker {
  private at = 0;
  // Where the next backslash is from `at` on (-1: none left), searched again
  // only once passed.
  private backslash = -2;

  constructor(private readonly line: string) {}

  batch(): WalkedBatch | null {
    const { line } = this;
    if (!line.startsWith(HEAD)) return null;
    this.at = HEAD.length;
    const countEnd = line.indexOf(',', this.at);
    if (countEnd === -1) return null;
    const countText = line.slice(this.at, countEnd);
    if (!/^\d+$/.test(countText)) return null;
    this.at = countEnd;
    if (!line.startsWith(VALUES, this.at)) return null;
    this.at += VALUES.length;
    const values: unknown[][] = [];
    if (line.charCodeAt(this.at) === CLOSE) {
      this.at += 1;
    } else {
      for (;;) {
        const column = this.column();
        if (column === null) return null;
        values.push(column);
        const next = line.charCodeAt(this.at++);
        if (next === CLOSE) break;
        if (next !== COMMA) return null;
      }
    }
    if (this.at !== line.length - 1 || line.charCodeAt(this.at) !== 125) return null;
    return { count: Number(countText), values };
  }

  // [v,…] from `at`, leaving `at` past its bracket.
  private column(): unknown[] | null {
    const { line } = this;
    if (line.charCodeAt(this.at) !== OPEN) return null;
    this.at += 1;
    const column: unknown[] = [];
    if (line.charCodeAt(this.at) === CLOSE) {
      this.at += 1;
      return column;
    }
    for (;;) {
      const value = line.charCodeAt(this.at) === QUOTE ? this.text() : this.scalar();
      if (value === undefined) return null;
      column.push(value);
      const next = line.charCodeAt(this.at++);
      if (next === CLOSE) return column;
      if (next !== COMMA) return null;
    }
  }

  // A JSON text from its opening quote at `at`.
  private text(): string | undefined {
    const { line } = this;
    const start = this.at + 1;
    if (this.backslash !== -1 && this.backslash < start) this.backslash = line.indexOf('\\', start);
    let end = line.indexOf('"', start);
    if (end === -1) return undefined;
    if (this.backslash === -1 || this.backslash > end) {
      this.at = end + 1;
      return line.slice(start, end);
    }
    // Escaped: the closing quote is the first one after an even run of backslashes.
    for (;;) {
      let backslashes = 0;
      while (line.charCodeAt(end - 1 - backslashes) === BACKSLASH) backslashes += 1;
      if (backslashes % 2 === 0) break;
      end = line.indexOf('"', end + 1);
      if (end === -1) return undefined;
    }
    this.at = end + 1;
    try {
      return JSON.parse(line.slice(start - 1, end + 1)) as string;
    } catch {
      return undefined;
    }
  }

  // null, true, false or a number, up to the comma or bracket after it.
  private scalar(): unknown {
    const { line } = this;
    let end = this.at;
    while (end < line.length) {
      const c = line.charCodeAt(end);
      if (c === COMMA || c === CLOSE) break;
      end += 1;
    }
    const token = line.slice(this.at, end);
    this.at = end;
    if (token === 'null') return null;
    if (token === 'true') return true;
    if (token === 'false') return false;
    return NUMBER.test(token) ? Number(token) : undefined;
  }
}

// The batch's count and columns, or null when the line is not of the
// worker's form.
export function walkBatchLine(line: string): WalkedBatch | null {
  return new LineWalker(line).batch();
}
