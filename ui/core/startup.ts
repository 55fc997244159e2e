// The front end's start: the settings first, then the usage-analytics steps,
// and only then the first view.
import { startAnalytics } from './analytics/analytics';
import { queryHistory } from './history/history';
import { errorMessage, logError } from './common/log';
import { modelDirectory } from './generation/modelDirectory';
import { ConfigManager, installConfigManager } from './settings/configManager';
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

export async function startApplication(drawRoot: () => void): Promise<void> {
  installConfigManager(new ConfigManager(await loadedSettings()));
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
