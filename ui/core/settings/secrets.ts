// Which credential-store entry holds which secret of the document.
import type { Settings, SettingsKey } from './document';

export const OPENAI_KEY_SECRET = 'openai-api-key';
export const COMPATIBLE_KEY_SECRET = 'compatible-api-key';

export function passwordSecretName(connectionId: string): string {
  return `database-password:${connectionId}`;
}

// A connection's SSH secret: its key's passphrase or its bastion login's password.
export function sshSecretName(connectionId: string): string {
  return `ssh-secret:${connectionId}`;
}

export function sslKeyPasswordSecretName(connectionId: string): string {
  return `database-ssl-key-password:${connectionId}`;
}

export function isPresent(secret: string | null | undefined): secret is string {
  return typeof secret === 'string' && secret !== '';
}

// The secrets a document holds, by credential-store entry.
export function secretsOf(settings: Settings): Map<string, string> {
  const secrets = new Map<string, string>();
  if (isPresent(settings.openAiKey)) secrets.set(OPENAI_KEY_SECRET, settings.openAiKey);
  if (isPresent(settings.compatibleKey)) secrets.set(COMPATIBLE_KEY_SECRET, settings.compatibleKey);
  for (const connection of settings.databases) {
    if (isPresent(connection.password)) secrets.set(passwordSecretName(connection.id), connection.password);
    if (isPresent(connection.ssh?.secret)) secrets.set(sshSecretName(connection.id), connection.ssh.secret);
    if (isPresent(connection.sslKeyPassword)) {
      secrets.set(sslKeyPasswordSecretName(connection.id), connection.sslKeyPassword);
    }
  }
  return secrets;
}

// The entry of a setting that is a secret of its own (a key), or null.
export function secretEntryOf(key: SettingsKey): string | null {
  if (key === 'openAiKey') return OPENAI_KEY_SECRET;
  if (key === 'compatibleKey') return COMPATIBLE_KEY_SECRET;
  return null;
}
