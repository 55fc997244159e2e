// The settings sheet's first screen: the saved connections, the two model
// providers and the switches; and the provider list on its own.
import './SettingsOverview.css';

import { useEffect, useState } from 'react';

import { analyticsEnabled } from '../../core/analytics/analytics';
import { useConfig } from '../../core/hooks';
import { errorMessage, logError } from '../../core/common/log';
import { isConfigured } from '../../core/generation/models';
import { saveFailure } from '../../core/settings/saveFailure';
import { configManager, saveSetting } from '../../core/settings/configManager';
import {
  MAX_CONNECT_TIMEOUT_SECONDS,
  MAX_REPAIR_ROUNDS,
  MAX_ROW_LIMIT,
  MAX_SIZE_LIMIT_MB,
  MIN_CONNECT_TIMEOUT_SECONDS,
  type DatabaseConnection,
} from '../../core/settings/document';
import { useScreenRouter } from '../screenRouter';
import { isSampleConnection } from '../../core/settings/sampleDatabase';
import { RemoveSampleDatabaseButton, TrySampleDatabaseButton } from '../SampleDatabaseControls';
import { ImportConnections } from './ImportConnections';
import { ListRow, ListSection, NumberRow, SwitchRow, type ListRowAction } from './SettingsList';
import { connectionTitle } from '../TitleBar';
import { groupedDigits } from './wholeNumber';

// OpenAI's secret keys begin with this; the rest is never shown.
export const OPENAI_KEY_PREFIX = 'sk-';
export const MASKED_KEY = `${OPENAI_KEY_PREFIX}*********`;


export function withoutConnection(databases: readonly DatabaseConnection[], id: string): DatabaseConnection[] {
  return databases.filter((connection) => connection.id !== id);
}

export function ProviderList({ showTitle }: { showTitle: boolean }) {
  const openAiKey = useConfig('openAiKey');
  const lmStudioUrl = useConfig('lmStudioUrl');
  const compatibleUrl = useConfig('compatibleUrl');
  const { goToScreen } = useScreenRouter();

  const providerActions = (
    configured: boolean,
    screen: 'manage_oai' | 'manage_lm_studio' | 'manage_compatible',
    clear: () => void,
  ) =>
    configured
      ? [
          { label: 'Edit', onClick: () => goToScreen(screen) },
          { label: 'Delete', onClick: clear },
        ]
      : [{ label: 'Configure', onClick: () => goToScreen(screen) }];

  return (
    <ListSection {...(showTitle ? { title: 'Model providers' } : {})}>
      <ListRow
        title="OpenAI"
        subtitle={isConfigured(openAiKey) ? MASKED_KEY : 'Access models like GPT-3.5 or GPT-4'}
        actions={providerActions(isConfigured(openAiKey), 'manage_oai', () => saveSetting('openAiKey', null))}
      />
      <ListRow
        title="LM Studio"
        subtitle={isConfigured(lmStudioUrl) ? lmStudioUrl : "Access models like Llama or Qwen through LM Studio's local server"}
        actions={providerActions(isConfigured(lmStudioUrl), 'manage_lm_studio', () => saveSetting('lmStudioUrl', null))}
      />
      <ListRow
        title="OpenAI-compatible server"
        subtitle={isConfigured(compatibleUrl) ? compatibleUrl : 'Ollama, llama.cpp, vLLM, OpenRouter, Groq and others'}
        actions={providerActions(isConfigured(compatibleUrl), 'manage_compatible', () => {
          saveSetting('compatibleKey', null);
          saveSetting('compatibleUrl', null);
        })}
      />
    </ListSection>
  );
}

// The flag as last read or set in this run: a later overview starts from it.
let knownAnalyticsFlag: boolean | null = null;

// The analytics flag as it stood when the overview was shown, then the user's
// toggles; null until it is known, so the switch never shows a wrong state first.
function useAnalyticsFlag(): [boolean | null, (enabled: boolean) => void] {
  const [enabled, setEnabled] = useState<boolean | null>(knownAnalyticsFlag);
  useEffect(() => {
    let current = true;
    analyticsEnabled
      .get()
      .then((value) => {
        knownAnalyticsFlag = value === 'true';
        if (current) setEnabled((shown) => shown ?? value === 'true');
      })
      .catch((error: unknown) => {
        logError('The analytics setting could not be read:', errorMessage(error));
        if (current) setEnabled((shown) => shown ?? false);
      });
    return () => {
      current = false;
    };
  }, []);
  const toggle = (next: boolean) => {
    knownAnalyticsFlag = next;
    setEnabled(next);
    analyticsEnabled
      .set(next ? 'true' : 'false')
      .catch((error: unknown) => {
        logError('The analytics setting could not be saved:', errorMessage(error));
        saveFailure.report('analytics', error);
      });
  };
  return [enabled, toggle];
}

export function SettingsOverview() {
  const databases = useConfig('databases');
  const autoFixQueries = useConfig('autoFixQueries');
  const resultRowLimit = useConfig('resultRowLimit');
  const resultSizeLimitMb = useConfig('resultSizeLimitMb');
  const connectTimeoutSeconds = useConfig('connectTimeoutSeconds');
  const repairRounds = useConfig('repairRounds');
  const examplesFromHistory = useConfig('examplesFromHistory');
  const { goToScreen } = useScreenRouter();
  const [analytics, setAnalytics] = useAnalyticsFlag();

  const connectionActions = (connection: DatabaseConnection): ListRowAction[] => [
    { label: 'Edit', onClick: () => goToScreen('manage_db', { database: connection }) },
    // The list read at the press is the base, so nothing else is lost.
    { label: 'Delete', onClick: () => saveSetting('databases', withoutConnection(configManager.get('databases'), connection.id)) },
  ];

  return (
    <div className="settings-overview">
      <ListSection
        title="Databases"
        onClickAdd={() => goToScreen('manage_db', { database: null })}
        addExtras={
          <>
            {databases.some(isSampleConnection) ? null : <TrySampleDatabaseButton />}
            <ImportConnections />
          </>
        }
      >
        {databases.map((connection) =>
          isSampleConnection(connection) ? (
            <ListRow
              key={connection.id}
              title={connectionTitle(connection)}
              subtitle="Chinook, a music store, on Corvane’s own server (read-only)"
              actions={[]}
            >
              <RemoveSampleDatabaseButton />
            </ListRow>
          ) : (
            <ListRow
              key={connection.id}
              title={connectionTitle(connection)}
              subtitle={`${connection.database}@${connection.host}`}
              actions={connectionActions(connection)}
            />
          ),
        )}
      </ListSection>
      <ProviderList showTitle />
      <ListSection title="Results">
        <NumberRow
          title="Row limit"
          description="Execute shows at most this many rows; the database is told to stop sending the rest."
          value={resultRowLimit}
          max={MAX_ROW_LIMIT}
          message={`Enter a whole number of rows from 1 to ${groupedDigits(MAX_ROW_LIMIT)}`}
          onValueChange={(value) => saveSetting('resultRowLimit', value)}
        />
        <NumberRow
          title="Size limit (MB)"
          description="For wide rows: Execute stops reading once the values shown would pass this size."
          value={resultSizeLimitMb}
          max={MAX_SIZE_LIMIT_MB}
          message={`Enter a whole number of megabytes from 1 to ${groupedDigits(MAX_SIZE_LIMIT_MB)}`}
          onValueChange={(value) => saveSetting('resultSizeLimitMb', value)}
        />
        <NumberRow
          title="Connect timeout (s)"
          description="A database server that has not answered within this many seconds is given up, and the message names it."
          value={connectTimeoutSeconds}
          min={MIN_CONNECT_TIMEOUT_SECONDS}
          max={MAX_CONNECT_TIMEOUT_SECONDS}
          message={`Enter a whole number of seconds from ${MIN_CONNECT_TIMEOUT_SECONDS} to ${groupedDigits(MAX_CONNECT_TIMEOUT_SECONDS)}`}
          onValueChange={(value) => saveSetting('connectTimeoutSeconds', value)}
        />
      </ListSection>
      <ListSection title="Checks">
        <NumberRow
          title="Repair rounds"
          description="Generated SQL is checked with the database without running it; when the database refuses it, the model is asked again with the database's error this many times. 0 turns repairs off."
          value={repairRounds}
          min={0}
          max={MAX_REPAIR_ROUNDS}
          message={`Enter a whole number of rounds from 0 to ${MAX_REPAIR_ROUNDS}`}
          onValueChange={(value) => saveSetting('repairRounds', value)}
        />
      </ListSection>
      <ListSection title="Questions">
        <SwitchRow
          title="Examples from your history"
          description="With a new question, up to five earlier questions about the same database whose SQL returned rows go to the model with that SQL, the most similar first. Only questions and SQL are sent, never rows."
          checked={examplesFromHistory}
          onCheckedChange={(checked) => saveSetting('examplesFromHistory', checked)}
        />
      </ListSection>
      <ListSection title="Miscellaneous">
        <SwitchRow
          title="Auto-fix generated queries"
          description="AI models sometimes generate extraneous output like Markdown tags. When this setting is enabled, Corvane will automatically try to detect and fix those queries."
          checked={autoFixQueries}
          onCheckedChange={(checked) => saveSetting('autoFixQueries', checked)}
        />
        <SwitchRow
          title="Help improve Corvane"
          description="Sends minimal telemetry to help improve Corvane. We track when onboarding is complete, when queries are generated, and when queries are executed. This information is anonymous and We never track the contents of queries or results."
          checked={analytics}
          onCheckedChange={setAnalytics}
        />
      </ListSection>
    </div>
  );
}
