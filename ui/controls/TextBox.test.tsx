import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { Input, Textarea } from './TextBox';

afterEach(cleanup);

const technicalAttributes = ['autocorrect', 'autocomplete', 'autocapitalize', 'spellcheck'];

function attributes(element: HTMLElement) {
  return Object.fromEntries(technicalAttributes.map((name) => [name, element.getAttribute(name)]));
}

describe('text boxes', () => {
  it.each([
    ['Input', <Input aria-label="box" technical />],
    ['Textarea', <Textarea aria-label="box" technical />],
  ])('a technical %s turns off correction, completion, capitals and spelling', (_kind, element) => {
    render(element);
    expect(attributes(screen.getByLabelText('box'))).toEqual({
      autocorrect: 'off',
      autocomplete: 'off',
      autocapitalize: 'off',
      spellcheck: 'false',
    });
  });

  it('a plain box leaves those to the platform', () => {
    render(<Input aria-label="box" />);
    expect(attributes(screen.getByLabelText('box'))).toEqual({
      autocorrect: null,
      autocomplete: null,
      autocapitalize: null,
      spellcheck: null,
    });
  });

  it.each([
    ['text', 'text', null],
    ['password', 'password', null],
    ['number', 'number', '1'],
    ['url', 'url', null],
  ] as const)('kind %s is an input of type %s (step %s)', (kind, type, step) => {
    render(<Input aria-label="box" kind={kind} />);
    const box = screen.getByLabelText('box');
    expect(box.getAttribute('type')).toBe(type);
    expect(box.getAttribute('step')).toBe(step);
  });
});
