import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeHost } from '../core/testing/fakeHost';
import { DRAG_REGION_ATTRIBUTE, installDragRegions } from './dragRegions';

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

let host: FakeHost;

beforeEach(() => {
  host = new FakeHost();
  window.webkit = { messageHandlers: { corvane: host } };
});

afterEach(() => {
  vi.restoreAllMocks();
  delete window.webkit;
  document.body.innerHTML = '';
});

describe('drag regions', () => {
  function buildTitleBar() {
    document.body.innerHTML = `
      <div id="bar" ${DRAG_REGION_ATTRIBUTE}><button id="child">Run</button></div>
      <div id="content">text</div>`;
  }

  const cases = [
    { name: 'primary press on the region', target: 'bar', button: 0, detail: 1, expected: ['window.startDragging'] },
    { name: 'double press on the region', target: 'bar', button: 0, detail: 2, expected: ['window.toggleMaximize'] },
    { name: 'primary press on a child of the region', target: 'child', button: 0, detail: 1, expected: [] },
    { name: 'secondary press on the region', target: 'bar', button: 2, detail: 1, expected: [] },
    { name: 'middle press on the region', target: 'bar', button: 1, detail: 1, expected: [] },
    { name: 'primary press outside any region', target: 'content', button: 0, detail: 1, expected: [] },
  ];

  it.each(cases)('$name', async ({ target, button, detail, expected }) => {
    const errors = vi.spyOn(console, 'error');
    host.on('window.startDragging', () => null);
    buildTitleBar();
    const uninstall = installDragRegions(document);
    installDragRegions(document);

    document.getElementById(target)?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button, detail }));
    await nextTask();
    uninstall();

    expect(host.cmds()).toEqual(expected);
    // The refused toggleMaximize is swallowed, not logged.
    expect(errors).not.toHaveBeenCalled();
  });

  it('stops listening once uninstalled', async () => {
    host.on('window.startDragging', () => null);
    buildTitleBar();
    installDragRegions(document)();
    document.getElementById('bar')?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }));
    await nextTask();
    expect(host.calls).toEqual([]);
  });
});
