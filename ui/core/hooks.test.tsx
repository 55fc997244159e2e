import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { useActiveDatabaseId, useConfig } from './hooks';
import { ConfigManager, installConfigManager } from './settings/configManager';
import { defaultSettings } from './settings/document';

// React asks for this flag before it lets act() drive updates outside a test renderer.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const shop = { id: 'a', host: 'h', port: 5432, user: 'u', password: '', database: 'd' };

function Model() {
  return createElement('span', null, useConfig('selectedModel'));
}

function Active() {
  return createElement('span', null, useActiveDatabaseId() ?? 'none');
}

describe('settings hooks', () => {
  let container: HTMLDivElement;
  let manager: ConfigManager;

  beforeEach(() => {
    container = document.createElement('div');
    manager = installConfigManager(new ConfigManager(defaultSettings()));
  });

  afterEach(() => vi.restoreAllMocks());

  it('useConfig follows its key and lets go of it when the view goes away', async () => {
    const root = createRoot(container);
    await act(async () => root.render(createElement(Model)));
    expect(container.textContent).toBe('');
    await act(async () => manager.set('selectedModel', 'gpt-4', { persist: false }));
    expect(container.textContent).toBe('gpt-4');
    expect(manager.watchers.selectedModel.size).toBe(1);
    await act(async () => root.unmount());
    expect(manager.watchers.selectedModel.size).toBe(0);
  });

  it('useActiveDatabaseId follows both the list and the chosen id', async () => {
    const root = createRoot(container);
    await act(async () => root.render(createElement(Active)));
    expect(container.textContent).toBe('none');
    await act(async () => manager.set('databases', [shop, { ...shop, id: 'b' }], { persist: false }));
    expect(container.textContent).toBe('a');
    await act(async () => manager.set('activeDatabaseId', 'b', { persist: false }));
    expect(container.textContent).toBe('b');
    await act(async () => manager.set('databases', [shop], { persist: false }));
    expect(container.textContent).toBe('a');
    expect(manager.get('activeDatabaseId')).toBe('b');
    await act(async () => root.unmount());
  });
});
