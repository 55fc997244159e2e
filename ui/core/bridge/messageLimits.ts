// What one message between the page and the host may hold. Web content
// crashes on values nested tens of thousands of levels deep, so each side
// refuses such a message before it is parsed or posted. The same limits hold
// on the host (src/shell/json_text.h).

export const MAX_MESSAGE_DEPTH = 64;
export const MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

export const tooDeepMessage = `message refused: nested deeper than ${MAX_MESSAGE_DEPTH} levels`;
export const tooLargeMessage = `message refused: larger than ${MAX_MESSAGE_BYTES / (1024 * 1024)} MiB`;

// Whether the arrays and objects of a JSON text nest at most `limit` deep,
// counted without parsing (brackets inside strings do not count).
export function jsonNestingWithin(text: string, limit = MAX_MESSAGE_DEPTH): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > limit) return false;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth--;
    }
  }
  return true;
}

// The reason a value may not be posted to the host, or undefined. The size is
// that of its texts, a close lower bound of its JSON text; the walk stops at
// the first level too deep.
export function messageRefusal(value: unknown): string | undefined {
  let size = 0;
  const tooDeep = (item: unknown, depth: number): boolean => {
    if (typeof item === 'string') {
      size += item.length;
      return false;
    }
    if (item === null || typeof item !== 'object') return false;
    if (depth >= MAX_MESSAGE_DEPTH) return true;
    const children = Array.isArray(item) ? item : Object.values(item as Record<string, unknown>);
    if (!Array.isArray(item)) for (const key of Object.keys(item as Record<string, unknown>)) size += key.length;
    return children.some((child) => tooDeep(child, depth + 1));
  };
  if (tooDeep(value, 0)) return tooDeepMessage;
  if (size > MAX_MESSAGE_BYTES) return tooLargeMessage;
  return undefined;
}
