// What a provider's error answer says, in words a user can act on: the
// provider's own message and the HTTP status the worker saw.
import { errorObjectMessage } from './streamReader';

// The worker's fatal line after it relayed an error answer (see worker/http_relay.h).
const STATUS_LINE = /HTTP status (\d{3}) from /;

export function statusOfWorkerFailure(stderr: string): number | null {
  const found = STATUS_LINE.exec(stderr);
  return found ? Number(found[1]) : null;
}

const MAX_PLAIN_TEXT = 300;

// An HTML page rather than an API's answer: a proxy's or web server's own error page.
function isHtmlPage(text: string): boolean {
  return /^<(!doctype\s+html|html|head|body|title)[\s>]/i.test(text) || /<\/(html|head|body|title)>/i.test(text);
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

// The text of a piece of markup: tags dropped, the common entities read, spaces collapsed.
function markupText(html: string): string {
  return html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (entity: string, name: string) => {
      if (name.startsWith('#x') || name.startsWith('#X')) return String.fromCodePoint(parseInt(name.slice(2), 16));
      if (name.startsWith('#')) return String.fromCodePoint(Number(name.slice(1)));
      return ENTITIES[name.toLowerCase()] ?? entity;
    })
    .replace(/\s+/g, ' ')
    .trim();
}

// What an error page says of itself: its <title>, else its first heading.
function htmlPageSummary(html: string): string {
  for (const element of ['title', 'h1']) {
    const found = new RegExp(`<${element}[^>]*>([\\s\\S]*?)</${element}>`, 'i').exec(html);
    const text = found ? markupText(found[1] ?? '') : '';
    if (text !== '') return text.length > MAX_PLAIN_TEXT ? `${text.slice(0, MAX_PLAIN_TEXT)}…` : text;
  }
  return 'an error page without a title';
}

// The message of an error body: {"error": {"message": ...}}, {"error": "..."},
// {"message": ...}, {"detail": "..."}, a list holding one of those, an HTML
// error page's title, or plain text.
export function errorBodyMessage(body: string): string | null {
  const trimmed = body.trim();
  if (trimmed === '') return null;
  let document: unknown;
  try {
    document = JSON.parse(trimmed);
  } catch {
    if (isHtmlPage(trimmed)) return htmlPageSummary(trimmed);
    const plain = trimmed.replace(/\s+/g, ' ');
    return plain.length > MAX_PLAIN_TEXT ? `${plain.slice(0, MAX_PLAIN_TEXT)}…` : plain;
  }
  const first = Array.isArray(document) ? (document[0] as unknown) : document;
  if (first !== null && typeof first === 'object') {
    const record = first as Record<string, unknown>;
    const message = errorObjectMessage(record['error'] ?? record);
    if (message !== null) return message;
    if (typeof record['detail'] === 'string') return record['detail'];
  }
  return trimmed.length > MAX_PLAIN_TEXT ? `${trimmed.slice(0, MAX_PLAIN_TEXT)}…` : trimmed;
}

// `who` is how the provider is named at the start of a sentence ("OpenAI", "The server").
export function refusalMessage(who: string, status: number, body: string): string {
  const verb = status >= 500 ? 'could not answer' : 'refused the request';
  const message = errorBodyMessage(body);
  return message === null ? `${who} ${verb} (${status}).` : `${who} ${verb} (${status}): ${message}`;
}

// The "param" of an OpenAI-style error object, when the body has one.
export function errorParam(body: string): string | null {
  try {
    const document: unknown = JSON.parse(body.trim());
    const error = (document as { error?: { param?: unknown } } | null)?.error;
    return typeof error?.param === 'string' ? error.param : null;
  } catch {
    return null;
  }
}
