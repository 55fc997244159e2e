// A handler of the page's that throws must not stop the bridge: its error is
// logged and delivery goes on.

export function reportError(context: string, error: unknown): void {
  console.error(`corvane shell: ${context}:`, error);
}

export function callSafely<A extends unknown[]>(context: string, fn: ((...args: A) => void) | undefined, ...args: A): void {
  if (!fn) return;
  try {
    fn(...args);
  } catch (error) {
    reportError(context, error);
  }
}
