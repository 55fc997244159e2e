// A stand-in for the desktop host inside a browser page: it answers the page's
// bridge calls from memory, the way the host's services do, and lets a test
// decide when and how each worker run ends. Installed before the page's own
// scripts (Playwright init script); `window.__fakeShellInit` may hold
// `{ files, directories, store, secrets, clipboard, version, failWrites, secretsUnavailable }`
// to start from.
(() => {
  const init = window.__fakeShellInit || {};
  const configDir = '/home/user/.config/dev.corvane.app';
  const files = new Map(Object.entries(init.files || {}));
  const directories = new Set([
    '/home/user/.config',
    ...(init.files || init.directories ? [configDir] : []),
    ...(init.directories || []),
  ]);
  const storeValues = new Map(Object.entries(init.store || {}));
  const secretValues = new Map(Object.entries(init.secrets || {}));
  let nextRunId = 1;
  let ready = false;
  const held = [];

  const fake = {
    configDir,
    files,
    storeValues,
    secretValues,
    calls: [],
    // Query runs of the worker (CMD_TO_RUN execQuery, also in `spawns`): each
    // waits for `answerExecute` unless `executeAnswers` holds an answer for it.
    executes: [],
    executeAnswers: [],
    // Checks of SQL (CMD_TO_RUN checkQuery, also in `spawns`): each is
    // answered from `checkAnswers`, else at once with a check of no
    // statements, or, with `holdChecks`, waits for `answerCheck`.
    checks: [],
    checkAnswers: [],
    holdChecks: false,
    // Streamed worker runs: lines and end come from the test.
    spawns: [],
    // Worker runs ended by the page.
    killed: [],
    opened: [],
    clipboard: init.clipboard ?? null,
    // The last image put on the clipboard, as base64 PNG bytes.
    clipboardImage: null,
    clipboardFails: false,
    // Exports: the path the save dialog answers with (null: cancelled), the
    // files put in place, and writes that fail (a full disk).
    exportPath: '/home/user/Documents/result.csv',
    exported: {},
    exportFails: false,
    exportsUnderWay: new Map(),
    // A full disk, and a desktop without a credential store.
    failWrites: init.failWrites ?? false,
    secretsUnavailable: init.secretsUnavailable ?? false,
    sampleMade: false,
    samplePassword: '5a3e0c9d',
    sampleFailure: null,
    sampleStarts: 0,
    sampleRemovals: 0,

    // Ends a query run: its standard output's lines, then standard error's, then the end.
    answerExecute(index, answer) {
      const run = fake.executes[index];
      if (!run || run.answered) throw new Error(`no open execute at ${index}`);
      run.answered = true;
      const { code = 0, signal = null, stdout = '', stderr = '' } = answer;
      if (stdout !== '') fake.emitLines(run.runId, stdout.replace(/\n$/, '').split('\n'));
      if (stderr !== '') fake.emitLines(run.runId, stderr.split('\n'), 'stderr');
      fake.endRun(run.runId, code, signal);
    },
    // Ends a check run: its document on standard output (or standard error's
    // fatal line), then the end.
    answerCheck(index, answer) {
      const run = fake.checks[index];
      if (!run || run.answered) throw new Error(`no open check at ${index}`);
      run.answered = true;
      const { code = 0, signal = null, stdout = '', stderr = '' } = answer;
      if (stdout !== '') fake.emitLines(run.runId, [stdout.replace(/\n$/, '')]);
      if (stderr !== '') fake.emitLines(run.runId, stderr.split('\n'), 'stderr');
      fake.endRun(run.runId, code, signal);
    },
    openExecutes() {
      return fake.executes.filter((run) => !run.answered).length;
    },
    emitLines(runId, lines, stream = 'stdout') {
      deliver([{ event: 'shell.lines', payload: { runId, stream, lines } }]);
    },
    endRun(runId, code = 0, signal = null) {
      deliver([{ event: 'shell.end', payload: { runId, code, signal } }]);
    },
    config() {
      const text = files.get(`${configDir}/config.json`);
      return text === undefined ? undefined : JSON.parse(text);
    },
  };

  function deliver(batch) {
    if (!ready) {
      held.push(batch);
      return;
    }
    window.__corvaneReceive(batch);
  }

  fake.modelLists = init.modelLists || {};
  fake.modelRequests = [];
  // The model servers running on this machine, by base URL, for the probes
  // of their usual ports (the listings given an idle timeout): none unless a
  // test says so.
  fake.localServers = init.localServers || {};
  function answerModelList(env) {
    fake.modelRequests.push(env);
    if (env.IDLE_TIMEOUT_SECONDS !== undefined) {
      const found = fake.localServers[env.API_BASE_URL];
      if (found === undefined) {
        return { code: 1, signal: null, stdout: '', stderr: `Could not connect to ${env.API_BASE_URL}: Connection refused` };
      }
      return { code: 0, signal: null, stdout: '', stderr: '', ...found };
    }
    const answer = fake.modelLists[env.API_BASE_URL] ?? { stdout: '{"object":"list","data":[{"id":"loaded-model"}]}' };
    return { code: 0, signal: null, stdout: '', stderr: '', ...answer };
  }

  // "Test connection" runs: their environments, each answered at once from
  // `connectionTestAnswers` (a run's end) or else as a connected test.
  fake.connectionTests = [];
  fake.connectionTestAnswers = [];
  function answerConnectionTest(env) {
    fake.connectionTests.push(env);
    const connected = {
      connected: true,
      serverVersion: '16.4',
      user: 'alice',
      database: 'sales',
      readOnly: env.DB_READ_ONLY === '1',
      inRecovery: false,
      tls: false,
      connectMs: 3,
      totalMs: 4,
      error: null,
    };
    const answer = fake.connectionTestAnswers.shift() ?? { stdout: JSON.stringify(connected) };
    return { code: 0, signal: null, stdout: '', stderr: '', ...answer };
  }

  const dirOf = (path) => path.slice(0, path.lastIndexOf('/'));
  const fail = (message) => Promise.reject(new Error(message));

  const services = {
    'bridge.ready': () => {
      ready = true;
      for (const batch of held.splice(0)) window.__corvaneReceive(batch);
      return null;
    },
    'app.getVersion': () => init.version || '0.4.0',
    'app.getName': () => 'Corvane',
    // The page listens for the host's events, such as app.quitting before a quit.
    'app.readyToQuit': () => null,
    'event.listen': () => null,
    'event.unlisten': () => null,
    'path.appConfigDir': () => configDir,
    'path.join': ({ parts }) => parts.join('/'),
    'fs.exists': ({ path }) => files.has(path) || directories.has(path),
    'fs.mkdir': ({ path }) => {
      directories.add(path);
      return null;
    },
    'fs.readTextFile': ({ path }) =>
      directories.has(path)
        ? fail(`${path} is a folder, not a file`)
        : files.has(path)
          ? files.get(path)
          : fail(`No such file or directory: ${path}`),
    'fs.readFile': ({ path }) =>
      files.has(path) ? btoa(unescape(encodeURIComponent(files.get(path)))) : fail(`No such file or directory: ${path}`),
    'fs.writeTextFile': ({ path, contents }) => {
      if (directories.has(path)) return fail(`${path} is a folder, not a file`);
      if (fake.failWrites) return fail(`No space left on device: ${path}`);
      if (!directories.has(dirOf(path))) return fail(`No such file or directory: ${path}`);
      files.set(path, contents);
      return null;
    },
    'fs.appendTextFile': ({ path, contents }) => {
      if (directories.has(path)) return fail(`${path} is a folder, not a file`);
      if (fake.failWrites) return fail(`No space left on device: ${path}`);
      if (!directories.has(dirOf(path))) return fail(`No such file or directory: ${path}`);
      files.set(path, (files.get(path) ?? '') + contents);
      return null;
    },
    'store.get': ({ key }) => storeValues.get(key) ?? null,
    'store.set': ({ key, value }) => {
      storeValues.set(key, value);
      return null;
    },
    'store.remove': ({ key }) => {
      storeValues.delete(key);
      return null;
    },
    'secrets.get': ({ name }) => secretValues.get(name) ?? null,
    'secrets.set': ({ name, secret }) => {
      if (fake.secretsUnavailable) return fail('The name org.freedesktop.secrets was not provided by any .service files');
      secretValues.set(name, secret);
      return null;
    },
    'secrets.remove': ({ name }) => {
      secretValues.delete(name);
      return null;
    },
    'secrets.list': () => [...secretValues.keys()],
    // The app's own sample database: made by the first start, which alone
    // gives its password; `sampleFailure` makes starts fail with its words.
    'sampleDatabase.status': () => ({ exists: fake.sampleMade }),
    // The PostgreSQL client's connections on the machine: none unless a test says.
    'connections.discover': () => init.machineConnections ?? { connections: [], notes: [] },
    'sampleDatabase.start': () => {
      fake.sampleStarts += 1;
      if (fake.sampleFailure !== null) return fail(fake.sampleFailure);
      const made = !fake.sampleMade;
      fake.sampleMade = true;
      return {
        socketFolder: '/run/user/1000/dev.corvane.app/sample',
        port: 5432,
        user: 'corvane',
        database: 'chinook',
        password: made ? fake.samplePassword : null,
      };
    },
    'sampleDatabase.remove': () => {
      fake.sampleMade = false;
      fake.sampleRemovals += 1;
      return null;
    },
    // Model lists and connection tests are answered at once, from `modelLists` by base URL: one
    // loaded model unless a test says otherwise. Nothing else runs to its end.
    'shell.execute': ({ env }) => {
      if (env && env.CMD_TO_RUN === 'listModels') return answerModelList(env);
      if (env && env.CMD_TO_RUN === 'testConnection') return answerConnectionTest(env);
      return fail('only model lists and connection tests are executed');
    },
    'shell.spawn': ({ program, args, env, stdin }) => {
      const runId = nextRunId++;
      const run = { runId, program, args: args || [], env: env || {}, ...(stdin !== undefined ? { stdin } : {}) };
      fake.spawns.push(run);
      if (run.env.CMD_TO_RUN === 'execQuery') {
        const index = fake.executes.push({ ...run, answered: false }) - 1;
        const answer = fake.executeAnswers.shift();
        // After the reply naming the run, as the host's events come.
        if (answer !== undefined) setTimeout(() => fake.answerExecute(index, answer));
      }
      if (run.env.CMD_TO_RUN === 'checkQuery') {
        const index = fake.checks.push({ ...run, answered: false }) - 1;
        const answer =
          fake.checkAnswers.shift() ??
          (fake.holdChecks ? undefined : { stdout: '{"statements":[],"error":null,"connectFailed":false}' });
        if (answer !== undefined) setTimeout(() => fake.answerCheck(index, answer));
      }
      return { runId };
    },
    'shell.kill': ({ runId }) => {
      fake.killed.push(runId);
      const run = fake.executes.find((candidate) => candidate.runId === runId);
      if (run) {
        // The host's SIGTERM: the worker cancels its statement and ends by it.
        if (!run.answered) fake.answerExecute(fake.executes.indexOf(run), { code: null, signal: 15 });
        return null;
      }
      const check = fake.checks.find((candidate) => candidate.runId === runId);
      if (check) check.answered = true;
      fake.endRun(runId, null, 9);
      return null;
    },
    'http.fetch': () => ({ status: 200, headers: {}, data: {} }),
    'clipboard.readText': () => fake.clipboard,
    'export.begin': () => {
      if (fake.exportPath === null) return null;
      const id = String(fake.exportsUnderWay.size + 1);
      fake.exportsUnderWay.set(id, { path: fake.exportPath, text: '' });
      return { id, path: fake.exportPath };
    },
    'export.write': ({ id, text }) => {
      if (fake.exportFails) throw new Error('cannot write: No space left on device');
      fake.exportsUnderWay.get(id).text += text;
      return null;
    },
    // The bytes are kept as the base64 text they came as.
    'export.writeBase64': ({ id, base64 }) => {
      if (fake.exportFails) throw new Error('cannot write: No space left on device');
      fake.exportsUnderWay.get(id).text += base64;
      return null;
    },
    'export.finish': ({ id }) => {
      const { path, text } = fake.exportsUnderWay.get(id);
      fake.exportsUnderWay.delete(id);
      fake.exported[path] = text;
      return null;
    },
    'export.cancel': ({ id }) => {
      fake.exportsUnderWay.delete(id);
      return null;
    },
    'clipboard.writeText': ({ text }) => {
      if (fake.clipboardFails) throw new Error('the clipboard is not available');
      fake.clipboard = text;
      return null;
    },
    'clipboard.writeImage': ({ base64 }) => {
      if (fake.clipboardFails) throw new Error('the clipboard is not available');
      fake.clipboardImage = base64;
      return null;
    },
    'opener.open': ({ url }) => {
      fake.opened.push(url);
      return null;
    },
    'window.startDragging': () => null,
  };

  window.__fakeShell = fake;
  window.webkit = {
    messageHandlers: {
      corvane: {
        postMessage({ cmd, args }) {
          fake.calls.push({ cmd, args });
          const service = services[cmd];
          if (!service) return fail(`unknown operation ${cmd}`);
          try {
            return Promise.resolve(service(args || {}));
          } catch (error) {
            return Promise.reject(error);
          }
        },
      },
    },
  };
})();
