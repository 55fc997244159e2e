import { describe, expect, it } from 'vitest';

import { saveFailure, saveFailureText, SecretsNotSavedError } from './saveFailure';

describe('saveFailureText', () => {
  it.each([
    ['a setting and the write error', 'lmStudioUrl', new Error('No space left on device'), 'Not saved: the LM Studio URL (No space left on device). The change is kept only until Corvane closes.'],
    ['the switch kept outside the settings file', 'analytics', new Error('store closed'), 'Not saved: the "Help improve Corvane" setting (store closed). The change is kept only until Corvane closes.'],
    [
      'a change whose secrets the credential store refused',
      'databases',
      new SecretsNotSavedError(new Error('no Secret Service')),
      'Not saved: the database connections (the credential store failed: no Secret Service). The change is kept only until Corvane closes.',
    ],
  ] as const)('%s', (_case, what, error, text) => {
    expect(saveFailureText(what, error)).toBe(text);
  });

  it('names every setting of one failed write, and goes once each is saved', () => {
    const failure = new SecretsNotSavedError(new Error('Timeout was reached'));
    saveFailure.report('compatibleKey', failure);
    saveFailure.report('compatibleUrl', failure);
    expect(saveFailure.get()).toBe(
      'Not saved: the OpenAI-compatible server key and the OpenAI-compatible server URL (the credential store failed: Timeout was reached). The change is kept only until Corvane closes.',
    );
    saveFailure.saved('compatibleUrl');
    expect(saveFailure.get()).toMatch(/^Not saved: the OpenAI-compatible server key \(/);
    saveFailure.saved('selectedModel');
    saveFailure.saved('compatibleKey');
    expect(saveFailure.get()).toBeNull();
  });

  it('the last failure shows until dismissed, and listeners hear of both', () => {
    const heard: (string | null)[] = [];
    const stop = saveFailure.subscribe(() => heard.push(saveFailure.get()));
    saveFailure.report('databases', new Error('disk full'));
    saveFailure.dismiss();
    stop();
    saveFailure.report('databases', new Error('unheard'));
    expect(heard).toEqual(['Not saved: the database connections (disk full). The change is kept only until Corvane closes.', null]);
    saveFailure.dismiss();
  });
});
