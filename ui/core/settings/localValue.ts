// Single texts of the key-value store, outside the settings document.
import { host } from '../bridge/host';

export interface LocalValue {
  get(): Promise<string | null>;
  set(value: string): Promise<void>;
  remove(): Promise<void>;
}

export function localValue(key: string): LocalValue {
  return {
    get: () => host().store.get(key),
    set: (value: string) => host().store.set(key, value),
    remove: () => host().store.remove(key),
  };
}
