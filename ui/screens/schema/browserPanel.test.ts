import { expect, test } from 'vitest';
import { clampedWidth, panelFromText, PANEL_WIDTH } from './browserPanel';

test.each([
  ['nothing stored', null, { open: false, width: PANEL_WIDTH.default }],
  ['as kept', '{"open":true,"width":340}', { open: true, width: 340 }],
  ['too narrow to use', '{"open":true,"width":20}', { open: true, width: PANEL_WIDTH.min }],
  ['wider than allowed', '{"open":false,"width":5000}', { open: false, width: PANEL_WIDTH.max }],
  ['a width that is not a number', '{"open":true,"width":"wide"}', { open: true, width: PANEL_WIDTH.default }],
  ['open as a word', '{"open":"yes","width":300}', { open: false, width: 300 }],
  ['a broken text', '{"open":tr', { open: false, width: PANEL_WIDTH.default }],
  ['not an object', '42', { open: false, width: PANEL_WIDTH.default }],
])('a stored panel, %s', (_name, text, expected) => {
  expect(panelFromText(text)).toEqual(expected);
});

test.each([
  [250.6, 251],
  [Number.NaN, PANEL_WIDTH.default],
  [Number.POSITIVE_INFINITY, PANEL_WIDTH.default],
  [-10, PANEL_WIDTH.min],
])('width %s is kept as %s', (width, expected) => {
  expect(clampedWidth(width)).toBe(expected);
});
