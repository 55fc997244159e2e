// The strip under the window's own buttons: it moves the window, and once
// setup is complete it carries the model, the database and the way to settings.
import './TitleBar.css';

import { useSyncExternalStore } from 'react';

import { useActiveDatabaseId, useConfig } from '../core/hooks';
import { modelDirectory, type DirectoryState } from '../core/generation/modelDirectory';
import { effectiveSelection, parseSelectionValue, selectionValue, storedPick, type Selection } from '../core/generation/models';
import { providers } from '../core/providers';
import { saveSetting } from '../core/settings/configManager';
import type { DatabaseConnection, Settings } from '../core/settings/document';
import { Button } from '../controls/Button';
import { useScreenRouter } from './screenRouter';
import { browserPanel, toggleBrowserPanel } from './schema/browserPanel';
import { Select, type SelectItem } from '../controls/Select';

const DRAG_REGION = { 'data-corvane-drag-region': '' };

type ProviderSettings = Pick<Settings, 'openAiKey' | 'lmStudioUrl' | 'compatibleUrl' | 'compatibleKey'>;

// The models each configured provider reports, grouped by provider. A local
// server also offers its label alone: whichever model it has loaded. The
// user's pick stays listed, disabled, when its provider no longer offers it.
export function modelItems(settings: ProviderSettings, directory: DirectoryState, selection: Selection | null): SelectItem[] {
  const items: SelectItem[] = [];
  for (const family of providers) {
    const configured = family.connection(settings) !== null;
    const offered = configured ? directory[family.id].models : [];
    const group: SelectItem[] = [];
    if (family.local && configured) group.push({ value: selectionValue({ provider: family.id, model: '' }), text: family.label });
    for (const model of offered) group.push({ value: selectionValue({ provider: family.id, model }), text: model });
    if (selection?.provider === family.id && selection.model !== '' && !offered.includes(selection.model)) {
      group.push({ value: selectionValue(selection), text: `${selection.model} (unavailable)`, disabled: true });
    }
    items.push(...group.map((item) => ({ ...item, group: family.label })));
  }
  return items;
}

// A connection is known by its nickname, or by its host when it has none.
export function connectionTitle(connection: DatabaseConnection): string {
  return connection.label ? connection.label : connection.host;
}

export function ModelSelect() {
  const settings = {
    openAiKey: useConfig('openAiKey'),
    lmStudioUrl: useConfig('lmStudioUrl'),
    compatibleUrl: useConfig('compatibleUrl'),
    compatibleKey: useConfig('compatibleKey'),
  };
  const directory = useSyncExternalStore(modelDirectory.subscribe, modelDirectory.getSnapshot);
  const picks = { selectedProvider: useConfig('selectedProvider'), selectedModel: useConfig('selectedModel') };
  const selection = effectiveSelection({ ...settings, ...picks }, directory);
  // A model in use by default becomes the user's own once picked, so that a
  // provider configured later does not take its place.
  const stored = storedPick(picks);
  const suggested = selection !== null && (stored === null || selectionValue(stored) !== selectionValue(selection));
  return (
    <Select
      className="title-bar__select"
      aria-label="Model"
      placeholder="Model"
      value={selection === null ? null : selectionValue(selection)}
      suggested={suggested}
      items={modelItems(settings, directory, selection)}
      onOpenChange={(open) => open && modelDirectory.refreshIfStale()}
      onValueChange={(value) => {
        const picked = parseSelectionValue(value);
        if (!picked) return;
        saveSetting('selectedProvider', picked.provider);
        saveSetting('selectedModel', picked.model);
      }}
    />
  );
}

export function DatabaseSelect() {
  const databases = useConfig('databases');
  const activeId = useActiveDatabaseId();
  return (
    <Select
      className="title-bar__select"
      aria-label="Database"
      placeholder="Database"
      value={activeId}
      items={databases.map((connection) => ({ value: connection.id, text: connectionTitle(connection) }))}
      onValueChange={(id) => saveSetting('activeDatabaseId', id)}
    />
  );
}

// Shows or hides the schema browser beside the workspace (also Ctrl+B).
function SchemaToggle() {
  const { open } = useSyncExternalStore(browserPanel.subscribe, browserPanel.get);
  return (
    <Button variant="titleBar" title="Schema browser (Ctrl+B)" aria-keyshortcuts="Control+B" aria-pressed={open} onClick={toggleBrowserPanel}>
      Schema
    </Button>
  );
}

export function TitleBar() {
  const { goToScreen, setupComplete } = useScreenRouter();
  return (
    <header className="title-bar" {...DRAG_REGION}>
      {/* The window's three buttons stand over the left cell. */}
      <div className="title-bar__cell title-bar__cell--left" {...DRAG_REGION} />
      <div className="title-bar__cell title-bar__cell--middle" {...DRAG_REGION} />
      <div className="title-bar__cell title-bar__cell--right" {...DRAG_REGION}>
        {setupComplete && (
          <>
            <SchemaToggle />
            <ModelSelect />
            <DatabaseSelect />
            <Button variant="titleBar" onClick={() => goToScreen('overview')}>
              Settings
            </Button>
          </>
        )}
      </div>
    </header>
  );
}
