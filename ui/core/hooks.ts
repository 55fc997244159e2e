// The screens' subscriptions to the settings, as React hooks over the store.
import { useCallback, useSyncExternalStore } from 'react';

import { configManager } from './settings/configManager';
import type { Settings, SettingsKey } from './settings/document';
import { resolveActiveDatabase } from './worker/activeDatabase';

export function useConfig<K extends SettingsKey>(key: K): Settings[K] {
  const subscribe = useCallback((onChange: () => void) => configManager.watch(key, onChange), [key]);
  const read = useCallback(() => configManager.get(key), [key]);
  return useSyncExternalStore(subscribe, read);
}

// Worked out again whenever the list or the chosen id changes; never written back.
export function useActiveDatabaseId(): string | null {
  const databases = useConfig('databases');
  const activeDatabaseId = useConfig('activeDatabaseId');
  return resolveActiveDatabase(activeDatabaseId, databases)?.id ?? null;
}
