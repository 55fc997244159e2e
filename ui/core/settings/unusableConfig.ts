// An unusable config.json: where it stops being JSON, its text with the
// secrets taken out before a copy of it is set aside, and what the window says
// of it until the settings come back from the copy.
import { ObservableCell } from '../common/observableCell';

// Where config.json stops being JSON, as "line L, column C", never the text
// there: a hand-edited file may hold a secret at that very place.
export function jsonErrorPlace(text: string): string {
  let at = 0;
  const fail = (): never => {
    throw at;
  };
  const space = () => {
    while (at < text.length && ' \t\n\r'.includes(text.charAt(at))) at += 1;
  };
  const literal = (word: string) => {
    for (const character of word) {
      if (text.charAt(at) !== character) fail();
      at += 1;
    }
  };
  const string = () => {
    at += 1;
    for (;;) {
      if (at >= text.length) fail();
      const character = text.charAt(at);
      if (character === '"') return void (at += 1);
      if (character < ' ') fail();
      if (character === '\\') {
        at += 1;
        const escape = text.charAt(at);
        if (escape === 'u') {
          for (let digit = 1; digit <= 4; digit += 1) {
            if (!/[0-9a-fA-F]/.test(text.charAt(at + digit))) {
              at += digit;
              fail();
            }
          }
          at += 4;
        } else if (!'"\\/bfnrt'.includes(escape) || escape === '') fail();
      }
      at += 1;
    }
  };
  const number = () => {
    const pattern = /-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
    pattern.lastIndex = at;
    const match = pattern.exec(text);
    if (!match) fail();
    at += (match as RegExpExecArray)[0].length;
  };
  const value = (): void => {
    space();
    const character = text.charAt(at);
    if (character === '{') return members('}', true);
    if (character === '[') return members(']', false);
    if (character === '"') return string();
    if (character === 't') return literal('true');
    if (character === 'f') return literal('false');
    if (character === 'n') return literal('null');
    if (character === '-' || (character >= '0' && character <= '9')) return number();
    fail();
  };
  const members = (close: string, named: boolean) => {
    at += 1;
    space();
    if (text.charAt(at) === close) return void (at += 1);
    for (;;) {
      if (named) {
        space();
        if (text.charAt(at) !== '"') fail();
        string();
        space();
        if (text.charAt(at) !== ':') fail();
        at += 1;
      }
      value();
      space();
      if (text.charAt(at) === close) return void (at += 1);
      if (text.charAt(at) !== ',') fail();
      at += 1;
    }
  };
  try {
    value();
    space();
    if (at < text.length) fail();
    return 'nowhere';
  } catch (place) {
    // Nesting too deep for this walk: JSON.parse may go deeper.
    if (typeof place !== 'number') return 'a place too deeply nested to tell';
    const before = text.slice(0, place).split('\n');
    return `line ${before.length}, column ${(before.at(-1)?.length ?? 0) + 1}`;
  }
}

// A value in a secret's place: quoted (perhaps left open) or bare up to the end
// of the entry. Matched on text that need not be JSON.
const secretField = /(?<![\w$])(["']?)(openAiKey|compatibleKey|password|secret|sslKeyPassword)\1(\s*:\s*)("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|[^\s,}\]](?:[^,}\]\n]*[^\s,}\]])?)/gi;

function secretValueOf(written: string): string {
  if (written.startsWith('"')) {
    try {
      return JSON.parse(written) as string;
    } catch {
      return written.slice(1).replace(/"$/, '');
    }
  }
  if (written.startsWith("'")) return written.slice(1).replace(/'$/, '');
  const bare = written.trimEnd();
  return bare === 'null' ? '' : bare;
}

// The text of an unusable config.json with every value in a secret's place
// replaced by "", and those values by their place: the n-th secret's place in
// the text, counting the empty ones too (from 1).
export function withoutSecrets(text: string): { text: string; secrets: { place: number; secret: string }[] } {
  const secrets: { place: number; secret: string }[] = [];
  let place = 0;
  const cleaned = text.replace(secretField, (whole, quote: string, key: string, colon: string, written: string) => {
    place += 1;
    const secret = secretValueOf(written);
    if (secret === '') return whole;
    secrets.push({ place, secret });
    return `${quote}${key}${quote}${colon}""`;
  });
  return { text: cleaned, secrets };
}

// The text with each given secret back at its place, where that place holds "".
export function withSecretsPutBack(text: string, byPlace: ReadonlyMap<number, string>): string {
  let place = 0;
  return text.replace(secretField, (whole, quote: string, key: string, colon: string, written: string) => {
    place += 1;
    const secret = byPlace.get(place);
    if (secret === undefined || written !== '""') return whole;
    return `${quote}${key}${quote}${colon}${JSON.stringify(secret)}`;
  });
}

// An unusable config.json set aside at a start: where it was, where its copy
// is, when, and why it could not be used. Kept in the key-value store until
// the settings come back from the copy or the user dismisses the notice.
export interface UnusableConfig {
  file: string;
  copy: string;
  stamp: string;
  reason: string;
}

export const UNUSABLE_CONFIG_KEY = 'unusable-config';

export function parseUnusableConfig(text: string | null): UnusableConfig | null {
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Partial<UnusableConfig> | null;
    const fields = [value?.file, value?.copy, value?.stamp, value?.reason];
    return fields.every((field) => typeof field === 'string') ? (value as UnusableConfig) : null;
  } catch {
    return null;
  }
}

// What the window says of it; `failure`: why the last restore did not work.
export function unusableConfigText(unusable: UnusableConfig, failure: string | null): string {
  const told =
    `${unusable.file} could not be used (${unusable.reason}), so Corvane started with fresh settings. ` +
    `The file is kept as ${unusable.copy}, without its passwords and keys, which wait in the credential store. ` +
    'Fix the copy in a text editor, then press "Restore from the copy" to bring those settings back.';
  return failure === null ? told : `${told} The copy still cannot be used (${failure}).`;
}


// The copy the window tells of, and why the last restore failed; null when there is none.
export const unusableConfigNotice = new ObservableCell<{ unusable: UnusableConfig; failure: string | null } | null>(null);
