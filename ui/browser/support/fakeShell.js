// A stand-in for the desktop host inside a browser page: it answers the page's
// bridge calls from memory, the way the host's services do, and lets a test
// decide when and how each worker run ends. Installed before the page's own
// scripts (Playwright init script); `window.__fakeShellInit` may hold
// `{ files, store, secrets, clipboard, version }` to start from.
(() => {
  const init = window.__fakeShellInit || {};
  const configDir = '/home/user/.config/dev.corvane.app';
  const files = new Map(Object.entries(init.files || {}));
  const directories = new Set(['/home/user/.config', ...(init.files ? [configDir] : [])]);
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
    // Worker runs started with run-and-collect (the query runner): each waits
    // for `answerExecute` unless `executeAnswers` holds an answer for it.
    executes: [],
    executeAnswers: [],
    // Streamed worker runs (the completion client): lines and end come from the test.
    spawns: [],
    opened: [],
    clipboard: init.clipboard ?? null,

    answerExecute(index, answer) {
      const run = fake.executes[index];
      if (!run || run.answered) throw new Error(`no open execute at ${index}`);
      run.answered = true;
      run.resolve({ code: 0, signal: null, stdout: '', stderr: '', ...answer });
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
  function answerModelList(env) {
    fake.modelRequests.push(env);
    const answer = fake.modelLists[env.API_BASE_URL] ?? { stdout: '{"object":"list","data":[{"id":"loaded-model"}]}' };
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
    'path.appConfigDir': () => configDir,
    'path.join': ({ parts }) => parts.join('/'),
    'fs.exists': ({ path }) => files.has(path) || directories.has(path),
    'fs.mkdir': ({ path }) => {
      directories.add(path);
      return null;
    },
    'fs.readTextFile': ({ path }) => (files.has(path) ? files.get(path) : fail(`No such file or directory: ${path}`)),
    'fs.readFile': ({ path }) =>
      files.has(path) ? btoa(unescape(encodeURIComponent(files.get(path)))) : fail(`No such file or directory: ${path}`),
    'fs.writeTextFile': ({ path, contents }) => {
      if (!directories.has(dirOf(path))) return fail(`No such file or directory: ${path}`);
      files.set(path, contents);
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
      secretValues.set(name, secret);
      return null;
    },
    'secrets.remove': ({ name }) => {
      secretValues.delete(name);
      return null;
    },
    // Model lists are answered at once, from `modelLists` by base URL: one
    // loaded model unless a test says otherwise.
    'shell.execute': ({ program, args, env }) =>
      env && env.CMD_TO_RUN === 'listModels'
        ? answerModelList(env)
        : new Promise((resolve) => {
            const run = { program, args: args || [], env: env || {}, resolve, answered: false };
            fake.executes.push(run);
            const answer = fake.executeAnswers.shift();
            if (answer !== undefined) fake.answerExecute(fake.executes.length - 1, answer);
          }),
    'shell.spawn': ({ program, args, env }) => {
      const runId = nextRunId++;
      fake.spawns.push({ runId, program, args: args || [], env: env || {} });
      return { runId };
    },
    'shell.kill': ({ runId }) => {
      fake.endRun(runId, null, 9);
      return null;
    },
    'http.fetch': () => ({ status: 200, headers: {}, data: {} }),
    'clipboard.readText': () => fake.clipboard,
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
