// The fake host's handle in the page, for tests that drive it through page.evaluate.
export interface FakeExecute {
  runId: number;
  stdin?: string;
  program: string;
  args: string[];
  env: Record<string, string>;
  answered: boolean;
}

export interface FakeSpawn {
  runId: number;
  program: string;
  args: string[];
  env: Record<string, string>;
}

export interface FakeShell {
  configDir: string;
  files: Map<string, string>;
  storeValues: Map<string, string>;
  secretValues: Map<string, string>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  executes: FakeExecute[];
  executeAnswers: { code?: number | null; stdout?: string; stderr?: string }[];
  checks: FakeExecute[];
  checkAnswers: { code?: number | null; stdout?: string; stderr?: string }[];
  holdChecks: boolean;
  spawns: FakeSpawn[];
  // Run ids the page asked to kill, in order.
  killed: number[];
  // Answers of listModels runs by API_BASE_URL, and the runs asked for.
  modelLists: Record<string, { code?: number | null; stdout?: string; stderr?: string }>;
  modelRequests: Record<string, string>[];
  // Environments of "Test connection" runs, and the answers the next ones get.
  connectionTests: Record<string, string>[];
  connectionTestAnswers: { code?: number | null; signal?: number | null; stdout?: string; stderr?: string }[];
  opened: string[];
  clipboard: string | null;
  sampleMade: boolean;
  samplePassword: string;
  sampleFailure: string | null;
  sampleStarts: number;
  sampleRemovals: number;
  clipboardImage: string | null;
  clipboardFails: boolean;
  exportPath: string | null;
  exported: Record<string, string>;
  exportFails: boolean;
  exportsUnderWay: Map<string, { path: string; text: string }>;
  failWrites: boolean;
  secretsUnavailable: boolean;
  answerExecute(index: number, answer: { code?: number | null; signal?: number | null; stdout?: string; stderr?: string }): void;
  answerCheck(index: number, answer: { code?: number | null; signal?: number | null; stdout?: string; stderr?: string }): void;
  openExecutes(): number;
  emitLines(runId: number, lines: string[], stream?: 'stdout' | 'stderr'): void;
  endRun(runId: number, code?: number | null, signal?: number | null): void;
  config(): Record<string, unknown> | undefined;
}

declare global {
  interface Window {
    __fakeShell: FakeShell;
  }
}
