// Anonymous usage events: the first start, setup completed, each generation and
// each execution. Callers never wait; failures only reach the log.
import { buildSettings } from '../common/buildSettings';
import { host } from '../bridge/host';
import { errorMessage, logLine } from '../common/log';
import { localValue, type LocalValue } from '../settings/localValue';

export type UsageEvent = 'first-open' | 'onboard-complete' | 'query-generated' | 'query-exec';

export const analyticsEnabled = localValue('enable-analytics');
const clientId = localValue('analytics-client-id');
const didTrackFirstOpen = localValue('analytics-did-track-first-open');
const isOnboarded = localValue('analytics-is-onboarded');

function isUnset(value: string | null): boolean {
  return value === null || value === '';
}

function adoptableClientId(data: unknown): string | null {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return null;
  const id = (data as { clientId?: unknown }).clientId;
  return typeof id === 'string' ? id : null;
}

async function send(event: UsageEvent): Promise<void> {
  if ((await analyticsEnabled.get()) !== 'true') return;
  // A build without an analytics service has nowhere to send events to.
  if (buildSettings.analyticsBaseUrl === '') return;
  try {
    const storedId = await clientId.get();
    const body = { clientId: storedId, appVersion: await host().app.getVersion(), event };
    const response = await host().http.fetch({
      method: 'POST',
      url: `${buildSettings.analyticsBaseUrl}/event`,
      headers: { authorization: `Bearer ${buildSettings.analyticsToken}` },
      body,
    });
    const assigned = adoptableClientId(response.data);
    if (storedId === null && assigned !== null) {
      logLine('Setting analytics client id...');
      await clientId.set(assigned);
    }
    logLine('Sent', JSON.stringify(body));
  } catch (error) {
    logLine('Failed to send analytics event...', errorMessage(error));
  }
}

export function reportEvent(event: UsageEvent): void {
  send(event).catch((error: unknown) => logLine('Failed to send analytics event...', errorMessage(error)));
}

// Each one-time step marks itself done right after starting its report, so that
// a second evaluation finds the mark and reports nothing.
// The steps run one after another, so that one of them cannot read the mark
// before the one before it has written it.
let oneTimeSteps: Promise<void> = Promise.resolve();

function oneTimeStep(mark: LocalValue, event: UsageEvent): Promise<void> {
  const step = oneTimeSteps.then(async () => {
    if (!isUnset(await mark.get())) return;
    reportEvent(event);
    await mark.set('true');
  });
  oneTimeSteps = step.catch(() => undefined);
  return step;
}

export function trackFirstOpen(): Promise<void> {
  return oneTimeStep(didTrackFirstOpen, 'first-open');
}

export function trackOnboarding(setupComplete: boolean): Promise<void> {
  return setupComplete ? oneTimeStep(isOnboarded, 'onboard-complete') : Promise.resolve();
}

// Runs once after the settings have loaded, before the first view is drawn.
export async function startAnalytics(): Promise<void> {
  if (isUnset(await analyticsEnabled.get())) await analyticsEnabled.set('true');
  await trackFirstOpen();
}
