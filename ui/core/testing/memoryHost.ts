// An in-memory stand-in for the shell, for tests of the core's logic: files,
// key-value store and credential store as maps, and scripted worker runs.
import type { HostServices } from '../bridge/host';
import type { ExecuteResult, HelperEnd, HelperLine, HttpRequest, HttpResponse, RunHandle, SpawnOptions } from '../bridge/shell';

export const CONFIG_DIR = '/home/user/.config/dev.corvane.app';

export interface ScriptedRun {
  stdout?: string[];
  stderr?: string[];
  code?: number | null;
  signal?: number | null;
  // Runs until killed, then ends by SIGTERM (after its lines).
  untilKilled?: boolean;
}

export interface RecordedRun {
  program: string;
  args: string[];
  env: Record<string, string>;
  stdin?: string;
}

// A credential-store call kept waiting, as a stopped keyring keeps it.
interface HeldCall {
  run: () => unknown;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timedOut: boolean;
}

export class MemoryHost implements HostServices {
  readonly files = new Map<string, string>();
  readonly directories = new Set<string>(['/home/user/.config']);
  readonly storeValues = new Map<string, string>();
  readonly secretValues = new Map<string, string>();
  secretsUnavailable = false;
  // The store answers, but refuses this one kind of change.
  refuseSecretSet = false;
  refuseSecretRemove = false;
  failWrites = false;
  // Told after each change of a file or a secret (tests take the state at each step).
  onChange: () => void = () => {};
  // Calls of a stopped credential store, in the order they came; null while it runs.
  private held: HeldCall[] | null = null;
  // Files that exist but cannot be read (mode 000, an I/O error).
  readonly unreadable = new Set<string>();
  // An append that is cut short after this many characters, as by a full
  // disk or a process killed mid-write; null appends whole.
  appendCutAfter: number | null = null;
  readonly runs: RecordedRun[] = [];
  // The runs ended by their caller, by run id (the index in `runs` plus one).
  readonly killed: number[] = [];
  readonly requests: HttpRequest[] = [];
  // What the next worker runs answer, in order.
  readonly scriptedRuns: ScriptedRun[] = [];
  respond: (request: HttpRequest) => Promise<HttpResponse> = () =>
    Promise.resolve({ status: 200, headers: {}, data: {} });
  version = '0.4.0';

  app = { getVersion: () => Promise.resolve(this.version) };

  path = {
    appConfigDir: () => Promise.resolve(CONFIG_DIR),
    join: (...parts: string[]) => Promise.resolve(parts.join('/')),
  };

  fs = {
    exists: (path: string) => Promise.resolve(this.files.has(path) || this.directories.has(path)),
    mkdir: (path: string) => {
      this.directories.add(path);
      return Promise.resolve();
    },
    readTextFile: (path: string) => {
      if (this.directories.has(path)) return Promise.reject(new Error(`${path} is a folder, not a file`));
      if (this.unreadable.has(path)) return Promise.reject(new Error(`permission denied: ${path}`));
      const text = this.files.get(path);
      return text === undefined ? Promise.reject(new Error(`no such file: ${path}`)) : Promise.resolve(text);
    },
    readFile: async (path: string) => new TextEncoder().encode(await this.fs.readTextFile(path)),
    writeTextFile: (path: string, contents: string) => {
      const refusal = this.writeRefusal(path);
      if (refusal) return Promise.reject(refusal);
      this.files.set(path, contents);
      this.onChange();
      return Promise.resolve();
    },
    appendTextFile: (path: string, contents: string) => {
      const refusal = this.writeRefusal(path);
      if (refusal) return Promise.reject(refusal);
      const before = this.files.get(path) ?? '';
      if (this.appendCutAfter !== null) {
        this.files.set(path, before + contents.slice(0, this.appendCutAfter));
        this.onChange();
        return Promise.reject(new Error('disk full'));
      }
      this.files.set(path, before + contents);
      this.onChange();
      return Promise.resolve();
    },
  };

  store = {
    get: (key: string) => Promise.resolve(this.storeValues.get(key) ?? null),
    set: (key: string, value: string) => {
      this.storeValues.set(key, value);
      return Promise.resolve();
    },
    remove: (key: string) => {
      this.storeValues.delete(key);
      return Promise.resolve();
    },
  };

  secrets = {
    get: (name: string) => this.withSecrets(() => this.secretValues.get(name) ?? null),
    set: (name: string, secret: string) =>
      this.withSecrets(() => {
        if (this.refuseSecretSet) throw new Error('the credential store refused to store the secret');
        this.secretValues.set(name, secret);
        this.onChange();
      }),
    remove: (name: string) =>
      this.withSecrets(() => {
        if (this.refuseSecretRemove) throw new Error('the credential store refused to remove the secret');
        if (this.secretValues.delete(name)) this.onChange();
      }),
    list: () => this.withSecrets(() => [...this.secretValues.keys()]),
  };

  http = {
    fetch: <T = unknown>(request: HttpRequest) => {
      this.requests.push(request);
      return this.respond(request) as Promise<HttpResponse<T>>;
    },
  };

  helper = {
    spawn: (program: string, options: SpawnOptions = {}) => this.spawn(program, options),
    execute: async (program: string, options: SpawnOptions = {}): Promise<ExecuteResult> => {
      const stdout: string[] = [];
      const stderr: string[] = [];
      const handle = await this.spawn(program, {
        ...options,
        onLine: ({ stream, line }) => (stream === 'stdout' ? stdout : stderr).push(line),
      });
      const end = await handle.done;
      return { code: end.code, signal: end.signal, stdout: stdout.join('\n'), stderr: stderr.join('\n') };
    },
  };

  configFile(): string | undefined {
    return this.files.get(`${CONFIG_DIR}/config.json`);
  }

  // Calls waiting for a stopped credential store.
  get heldSecretCalls(): number {
    return this.held?.filter((call) => !call.timedOut).length ?? 0;
  }

  // The keyring stops: calls wait for resumeSecrets.
  holdSecrets(): void {
    this.held ??= [];
  }

  // The session bus gives up on the waiting calls; the keyring keeps them queued.
  timeOutHeldSecrets(): void {
    for (const call of this.held ?? []) {
      if (call.timedOut) continue;
      call.timedOut = true;
      call.reject(new Error('credential store unavailable: cannot store the secret: Timeout was reached'));
    }
  }

  // The keyring runs again and does, in order, what it was asked meanwhile.
  resumeSecrets(): void {
    const queue = this.held ?? [];
    this.held = null;
    for (const call of queue) {
      try {
        const value = call.run();
        if (!call.timedOut) call.resolve(value);
      } catch (error) {
        if (!call.timedOut) call.reject(error instanceof Error ? error : new Error(String(error)));
      }
    }
  }

  private writeRefusal(path: string): Error | null {
    const dir = path.slice(0, path.lastIndexOf('/'));
    if (this.directories.has(path)) return new Error(`${path} is a folder, not a file`);
    if (this.failWrites) return new Error('disk full');
    if (!this.directories.has(dir)) return new Error(`no such directory: ${dir}`);
    return null;
  }

  private withSecrets<T>(action: () => T): Promise<T> {
    if (this.secretsUnavailable) return Promise.reject(new Error('credential store unavailable: no Secret Service'));
    if (this.held !== null) {
      const held = this.held;
      return new Promise<T>((resolve, reject) =>
        held.push({ run: action, resolve: resolve as (value: unknown) => void, reject, timedOut: false }),
      );
    }
    try {
      return Promise.resolve(action());
    } catch (error) {
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
  }

  // Lines are handed out one task at a time, as the host's events would arrive.
  private spawn(program: string, options: SpawnOptions): Promise<RunHandle> {
    this.runs.push({
      program,
      args: options.args ?? [],
      env: options.env ?? {},
      ...(options.stdin !== undefined ? { stdin: options.stdin } : {}),
    });
    const script = this.scriptedRuns.shift() ?? {};
    const runId = this.runs.length;
    // A kill ends the run before its next line, as a signal would.
    let killed = false;
    let onKilled: () => void = () => {};
    const whenKilled = new Promise<void>((resolve) => (onKilled = resolve));
    const done = (async (): Promise<HelperEnd> => {
      const lines: HelperLine[] = [
        ...(script.stdout ?? []).map((line) => ({ runId, stream: 'stdout' as const, line })),
        ...(script.stderr ?? []).map((line) => ({ runId, stream: 'stderr' as const, line })),
      ];
      for (const line of lines) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        if (killed) break;
        options.onLine?.(line);
      }
      if (script.untilKilled && !killed) await whenKilled;
      const end = killed
        ? { runId, code: null, signal: 15 }
        : { runId, code: script.code === undefined ? 0 : script.code, signal: script.signal ?? null };
      options.onEnd?.(end);
      return end;
    })();
    const kill = () => {
      killed = true;
      onKilled();
      this.killed.push(runId);
      return Promise.resolve();
    };
    return Promise.resolve({ runId, done, kill, write: () => Promise.resolve() });
  }
}
