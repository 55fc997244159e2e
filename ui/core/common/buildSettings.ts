// Settings fixed when the application is built. The host's build reads the same
// file, so that the manifest's HTTP scope follows the analytics address.
import settings from '../../../build-settings.json';

export interface BuildSettings {
  // Scheme and host of OpenAI's API, without a path.
  openAiBaseUrl: string;
  // Empty: the build has no analytics service, and no event is sent.
  analyticsBaseUrl: string;
  analyticsToken: string;
  helpSiteUrl: string;
}

function withoutTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

export const buildSettings: BuildSettings = {
  openAiBaseUrl: withoutTrailingSlashes(settings.openAiBaseUrl),
  analyticsBaseUrl: withoutTrailingSlashes(settings.analyticsBaseUrl),
  analyticsToken: settings.analyticsToken,
  helpSiteUrl: settings.helpSiteUrl,
};
