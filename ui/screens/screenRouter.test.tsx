import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setHost } from '../core/bridge/host';
import { ConfigManager, installConfigManager } from '../core/settings/configManager';
import { type DatabaseConnection, defaultSettings } from '../core/settings/document';
import { MemoryHost } from '../core/testing/memoryHost';
import { closeScreen, isSetupComplete, useScreenRouter } from './screenRouter';
import { backTarget } from './settings/SettingsSheet';

const shop: DatabaseConnection = { id: 'shop1', host: 'h', port: 5432, user: 'u', password: '', database: 'd' };

describe('isSetupComplete', () => {
  it.each([
    { case: 'nothing set', databases: [], openAiKey: null, lmStudioUrl: null, expected: false },
    { case: 'a connection only', databases: [shop], openAiKey: null, lmStudioUrl: null, expected: false },
    { case: 'a provider only', databases: [], openAiKey: 'sk-1', lmStudioUrl: null, expected: false },
    { case: 'a connection and a key', databases: [shop], openAiKey: 'sk-1', lmStudioUrl: null, expected: true },
    { case: 'a connection and a URL', databases: [shop], openAiKey: null, lmStudioUrl: 'http://x', expected: true },
    { case: 'an empty key counts as none', databases: [shop], openAiKey: '', lmStudioUrl: null, expected: false },
    { case: 'an empty URL counts as none', databases: [shop], openAiKey: null, lmStudioUrl: '', expected: false },
  ])('$case', ({ databases, openAiKey, lmStudioUrl, expected }) => {
    expect(isSetupComplete({ databases, openAiKey, lmStudioUrl })).toBe(expected);
  });
});

describe('the Back button', () => {
  it.each([
    ['overview', true, null],
    ['overview', false, null],
    ['manage_db', true, 'overview'],
    ['manage_db', false, null],
    ['manage_oai', true, 'overview'],
    ['manage_oai', false, 'model_providers'],
    ['manage_lm_studio', true, 'overview'],
    ['manage_lm_studio', false, 'model_providers'],
    ['model_providers', true, 'overview'],
    ['model_providers', false, null],
  ] as const)('on %s with setup complete %s leads to %s', (screenId, setupComplete, target) => {
    expect(backTarget(screenId, setupComplete)).toBe(target);
  });
});

let installedManager: ConfigManager;

// A settings screen's save: it writes a connection and then asks for the
// overview within the same press, as the editor does.
function SavingView() {
  const { goToScreen, screen: current } = useScreenRouter();
  return (
    <>
      <button
        onClick={() => {
          void installedManager.set('databases', [...installedManager.get('databases'), shop]);
          goToScreen('overview');
        }}
      >
        Save
      </button>
      <output>{current ? current.id : 'closed'}</output>
    </>
  );
}


describe('goToScreen', () => {
  beforeEach(() => {
    setHost(new MemoryHost());
    installedManager = installConfigManager(new ConfigManager(defaultSettings()));
    act(() => closeScreen());
  });
  afterEach(cleanup);

  it('closes the sheet when the save that completes the setup asks for the overview', async () => {
    await installedManager.set('openAiKey', 'sk-1', { persist: false });
    render(<SavingView />);
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByRole('status').textContent).toBe('closed');
    expect(installedManager.get('databases')).toHaveLength(1);
  });

  it('shows the overview when setup was already complete before the save', async () => {
    await installedManager.set('openAiKey', 'sk-1', { persist: false });
    await installedManager.set('databases', [{ ...shop, id: 'other' }], { persist: false });
    render(<SavingView />);
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByRole('status').textContent).toBe('overview');
  });
});
