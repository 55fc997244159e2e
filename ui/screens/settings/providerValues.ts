// The model-provider forms' rules, apart from any view: the server addresses
// and the context window.
import { z } from 'zod';

import { lmStudioAddress } from '../../core/providers';
import { MIN_CONTEXT_TOKENS } from '../../core/settings/document';

export const HTTP_ADDRESS_MESSAGE = 'Enter an address that starts with http:// or https://';

// The worker speaks HTTP only, and hands the text to libcurl as it is: the
// browser's URL parser would pass "localhost:1234" (the scheme "localhost")
// or "http:host" (slashes added), which libcurl refuses.
export function isHttpAddress(text: string): boolean {
  if (!/^https?:\/\/[^/?#\s]/i.test(text)) return false;
  try {
    const { protocol, hostname } = new URL(text);
    return (protocol === 'http:' || protocol === 'https:') && hostname !== '';
  } catch {
    return false;
  }
}

// Spaces around an address are never part of it; an empty box gets the length message alone.
const httpAddress = z
  .string()
  .trim()
  .min(1)
  .refine((text) => text === '' || isHttpAddress(text), HTTP_ADDRESS_MESSAGE);

// LM Studio's address as stored: without the "/v1" that is added to it.
export const lmStudioUrlSchema = httpAddress.transform(lmStudioAddress);

// A compatible server's base URL as the server documents it ("…/v1" included).
export const compatibleUrlSchema = httpAddress;

export const CONTEXT_TOKENS_MESSAGE = `Enter a whole number of tokens, at least ${MIN_CONTEXT_TOKENS}`;

// The context window of models whose list entry names none, in tokens: what
// decides how much of a large schema goes into a prompt.
export const contextTokensSchema = z
  .string()
  .refine((text) => /^\d+$/.test(text.trim()) && Number(text) >= MIN_CONTEXT_TOKENS, CONTEXT_TOKENS_MESSAGE);
