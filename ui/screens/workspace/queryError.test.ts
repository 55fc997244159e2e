import { describe, expect, test } from 'vitest';

import { isCheckChord, isSubmitChord, workspaceShortcut } from './shortcuts';
import { failureHeading } from '../../core/common/failures';
import { failureMessage, fixOf, ServerRefusal } from './queryError';

describe('what the error panel shows', () => {
  test.each([
    { error: new Error('No active database'), message: 'No active database' },
    { error: new Error(''), message: '' },
    { error: { message: 'plain record' }, message: 'plain record' },
    { error: 'a thrown text', message: 'Unknown error' },
    { error: undefined, message: 'Unknown error' },
    { error: { message: 42 }, message: 'Unknown error' },
    {
      error: new Error('ERROR: cannot execute INSERT in a read-only transaction'),
      message:
        'This connection is read-only, so the server refused INSERT (ERROR: cannot execute INSERT in a read-only ' +
        'transaction). To allow changes, open Settings, edit this connection under Databases and turn on ' +
        '"Allow changes to data".',
    },
    {
      // The worker's own refusal already says what, where and how to allow changes.
      error: new Error(
        'ERROR: cannot execute DELETE in a read-only transaction: it changes data (statement 2, line 1, column 10). ' +
          'This connection is read-only: to run it, open Settings, edit this connection under Databases and turn on "Allow changes to data".',
      ),
      message:
        'ERROR: cannot execute DELETE in a read-only transaction: it changes data (statement 2, line 1, column 10). ' +
        'This connection is read-only: to run it, open Settings, edit this connection under Databases and turn on "Allow changes to data".',
    },
    { error: new Error('ERROR: permission denied for table t'), message: 'ERROR: permission denied for table t' },
  ])('message of $error', ({ error, message }) => {
    expect(failureMessage(error)).toBe(message);
  });

  test.each([
    ['sql', 'Error executing query:'],
    ['question', 'Error generating query:'],
    ['fix', 'Error fixing query:'],
    ['check', 'Error checking query:'],
    ['anything else', 'Error generating query:'],
  ])('heading for the form "%s"', (formId, heading) => {
    expect(failureHeading(formId)).toBe(heading);
  });
});

test.each([
  { key: 'Enter', metaKey: true, ctrlKey: false, submits: true },
  { key: 'Enter', metaKey: false, ctrlKey: true, submits: true },
  { key: 'Enter', metaKey: false, ctrlKey: false, submits: false },
  { key: 'a', metaKey: true, ctrlKey: true, submits: false },
])('$key with meta=$metaKey ctrl=$ctrlKey submits: $submits', ({ submits, ...event }) => {
  expect(isSubmitChord(event)).toBe(submits);
});

test.each([
  { key: 'Enter', metaKey: false, ctrlKey: true, shiftKey: true, checks: true },
  { key: 'Enter', metaKey: true, ctrlKey: false, shiftKey: true, checks: true },
  { key: 'Enter', metaKey: false, ctrlKey: true, shiftKey: false, checks: false },
  { key: 'Enter', metaKey: false, ctrlKey: false, shiftKey: true, checks: false },
])('$key with meta=$metaKey ctrl=$ctrlKey shift=$shiftKey checks: $checks', ({ checks, ...event }) => {
  expect(isCheckChord(event)).toBe(checks);
});

test.each([
  { what: "the server's refusal", error: new ServerRefusal('ERROR:  syntax error', 'SELEC 1'), fix: { sql: 'SELEC 1', error: 'ERROR:  syntax error' } },
  { what: 'a refusal for lack of permission to change data', error: new ServerRefusal('ERROR:  cannot execute DELETE in a read-only transaction', 'DELETE FROM t'), fix: undefined },
  { what: 'any other failure', error: new Error('could not connect to server'), fix: undefined },
])('Fix with AI is offered for $what: $fix', ({ error, fix }) => {
  expect(fixOf(error).fix).toEqual(fix);
});

test.each([
  { key: 'h', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, shortcut: 'history' },
  { key: 'F', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, shortcut: 'fix' },
  { key: 'f', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, shortcut: null },
  { key: 'H', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, shortcut: null },
  { key: 'h', ctrlKey: true, shiftKey: false, altKey: true, metaKey: false, shortcut: null },
  { key: 'h', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, shortcut: null },
  { key: 'E', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, shortcut: 'export' },
  { key: 'e', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, shortcut: null },
  { key: 'G', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, shortcut: 'chart' },
  { key: 'g', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, shortcut: null },
  { key: 'b', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, shortcut: 'schema' },
  { key: 'B', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, shortcut: null },
  { key: 'n', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, shortcut: 'newThread' },
  { key: 'N', ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, shortcut: null },
])('$key with ctrl=$ctrlKey shift=$shiftKey alt=$altKey: $shortcut', ({ shortcut, ...event }) => {
  expect(workspaceShortcut(event)).toBe(shortcut);
});
