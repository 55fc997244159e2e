import { describe, expect, test } from 'vitest';

import { isSubmitChord } from './MainWorkspace';
import { failureHeading, failureMessage } from './queryError';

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
    { error: new Error('ERROR: permission denied for table t'), message: 'ERROR: permission denied for table t' },
  ])('message of $error', ({ error, message }) => {
    expect(failureMessage(error)).toBe(message);
  });

  test.each([
    ['sql', 'Error executing query:'],
    ['question', 'Error generating query:'],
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
