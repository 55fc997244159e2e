// The strip under the window's own buttons: it moves the window, and once
// setup is complete it carries the model, the database and the way to settings.
import './TitleBar.css';

import { useActiveDatabaseId, useConfig } from '../core/hooks';
import { isModelAvailable, ModelCatalogue } from '../core/models';
import { saveSetting, type DatabaseConnection } from '../core/settings';
import { Button } from './Button';
import { useScreenRouter } from './screenRouter';
import { Select, type SelectItem } from './Select';

const DRAG_REGION = { 'data-corvane-drag-region': '' };


export function modelItems(openAiKey: string | null, lmStudioUrl: string | null): SelectItem[] {
  return ModelCatalogue.map((entry) => ({
    value: entry.id,
    text: entry.label,
    disabled: !isModelAvailable(entry, openAiKey, lmStudioUrl),
  }));
}

// A connection is known by its nickname, or by its host when it has none.
export function connectionTitle(connection: DatabaseConnection): string {
  return connection.label ? connection.label : connection.host;
}

export function ModelSelect() {
  const selectedModel = useConfig('selectedModel');
  const openAiKey = useConfig('openAiKey');
  const lmStudioUrl = useConfig('lmStudioUrl');
  return (
    <Select
      className="title-bar__select"
      aria-label="Model"
      placeholder="Model"
      value={selectedModel === '' ? null : selectedModel}
      items={modelItems(openAiKey, lmStudioUrl)}
      onValueChange={(id) => saveSetting('selectedModel', id)}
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
