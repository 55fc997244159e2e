// The front end's start: the settings first (config.json alone: the secrets
// follow when the credential store answers), then the usage-analytics steps,
// and only then the first view.
import { startAnalytics } from './analytics/analytics';
import { shell } from './bridge/shell';
import { queryHistory } from './history/history';
import { errorMessage, logError } from './common/log';
import { modelDirectory } from './generation/modelDirectory';
import { ConfigManager, configManager, flushTypedText, installConfigManager } from './settings/configManager';
import { closeTunnelsOfChangedConnections } from './worker/workerConnection';
import { defaultSettings, type Settings } from './settings/document';
import { loadConfig } from './settings/storage';

async function loadedSettings(): Promise<Settings> {
  try {
    return await loadConfig();
  } catch (error) {
    // Something to draw is better than a blank window; nothing has been overwritten.
    logError(`The settings could not be loaded (${errorMessage(error)}); running with the defaults`);
    return defaultSettings();
  }
}

// The host tells the page before it quits and waits for the answer: the text
// typed a moment ago is saved first.
function saveBeforeQuitting(): void {
  shell.events.listen('app.quitting', () => {
    const told = (error: unknown) => logError(`The host was not told that the page is saved: ${errorMessage(error)}`);
    void flushTypedText().finally(() => shell.app.readyToQuit().catch(told));
  });
}

export async function startApplication(drawRoot: () => void): Promise<void> {
  installConfigManager(new ConfigManager(await loadedSettings()));
  saveBeforeQuitting();
  closeTunnelsOfChangedConnections(
    () => configManager.get('databases'),
    (changed) => configManager.watch('databases', changed),
  );
  try {
    await startAnalytics();
  } catch (error) {
    logError(`Usage analytics could not start: ${errorMessage(error)}`);
  }
  drawRoot();
  // Read beside the first view: the History panel and the first execution wait for it.
  void queryHistory().load();
  // The kept lists show at once; fresh ones replace them when they arrive.
  modelDirectory.start().catch((error: unknown) => logError(`The model lists could not be loaded: ${errorMessage(error)}`));
}
