// Whether the schema browser is shown and how wide, kept across starts in the
// key-value store. The title bar's toggle, Ctrl+B and the workspace share it.
import { ObservableCell } from '../../core/common/observableCell';
import { localValue } from '../../core/settings/localValue';

export interface BrowserPanel {
  open: boolean;
  width: number;
}

export const PANEL_WIDTH = { min: 180, max: 640, default: 280 } as const;

const stored = localValue('schema-browser');

export function clampedWidth(width: number): number {
  if (!Number.isFinite(width)) return PANEL_WIDTH.default;
  return Math.round(Math.min(PANEL_WIDTH.max, Math.max(PANEL_WIDTH.min, width)));
}

// The panel as stored; anything unreadable is the default, never a failure.
export function panelFromText(text: string | null): BrowserPanel {
  const fallback = { open: false, width: PANEL_WIDTH.default };
  if (text === null) return fallback;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return fallback;
    const { open, width } = value as Record<string, unknown>;
    return { open: open === true, width: typeof width === 'number' ? clampedWidth(width) : PANEL_WIDTH.default };
  } catch {
    return fallback;
  }
}

export const browserPanel = new ObservableCell<BrowserPanel>(panelFromText(null));

export async function loadBrowserPanel(): Promise<void> {
  browserPanel.set(panelFromText(await stored.get()));
}

// A store that fails to keep it costs only the next start's layout.
export function setBrowserPanel(change: Partial<BrowserPanel>): void {
  const next = { ...browserPanel.get(), ...change };
  next.width = clampedWidth(next.width);
  browserPanel.set(next);
  void stored.set(JSON.stringify(next)).catch(() => undefined);
}

export function toggleBrowserPanel(): void {
  setBrowserPanel({ open: !browserPanel.get().open });
}
