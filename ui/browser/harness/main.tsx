// Shows one control fixture, picked by ?fixture=<file name>, in the page's theme.
import '../../styles.css';

import type { ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

const fixtures = import.meta.glob<{ default: ComponentType }>('./fixtures/*.tsx', { eager: true });

const name = new URLSearchParams(location.search).get('fixture') ?? '';
const fixture = fixtures[`./fixtures/${name}.tsx`];
const root = document.getElementById('root');
if (!root) throw new Error('no #root');
if (!fixture) {
  root.textContent = `unknown fixture "${name}"`;
} else {
  const Fixture = fixture.default;
  createRoot(root).render(<Fixture />);
}
