// The shell services the front end's core uses. The page talks to the real host
// through `shell`; tests and the Node integration harness put their own here.
import { shell, type Shell } from './shell';

export interface HostServices {
  app: Pick<Shell['app'], 'getVersion'>;
  path: Pick<Shell['path'], 'appConfigDir' | 'join'>;
  fs: Pick<Shell['fs'], 'exists' | 'mkdir' | 'readTextFile' | 'readFile' | 'writeTextFile' | 'appendTextFile'>;
  helper: Pick<Shell['helper'], 'spawn' | 'execute'>;
  http: Pick<Shell['http'], 'fetch'>;
  store: Shell['store'];
  secrets: Shell['secrets'];
  // Absent where no host opens SSH tunnels (the Node harness).
  tunnel?: Shell['tunnel'];
}

let current: HostServices = shell;

export function host(): HostServices {
  return current;
}

export function setHost(services: HostServices): void {
  current = services;
}

// The worker, as the manifest declares it.
export const SIDECAR_PROGRAM = 'binaries/sidecar';
