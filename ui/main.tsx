import './styles.css';

import { setNonce } from 'get-nonce';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { initShell, shell, type Shell } from './core/bridge/shell';
import { pageStyleNonce } from './controls/styleNonce';
import { installDragRegions } from './screens/dragRegions';
import { startApplication } from './core/startup';
import { AppRoot } from './screens/AppRoot';
import { loadSqlEditor } from './screens/workspace/sqlEditorChunk';

declare global {
  // The end-to-end tests drive the host through the same client the page uses.
  var corvaneShell: Shell;
}

// The host forwards console output, uncaught errors and unhandled rejections to its log.
globalThis.corvaneShell = shell;
initShell().catch((error: unknown) => console.error('The host did not accept bridge.ready:', error));
installDragRegions(document);
// The dialogs' scroll lock writes its rules into a <style> element of its own.
setNonce(pageStyleNonce());
// The SQL editor's code loads while the first frame is drawn, which does not wait for it.
loadSqlEditor();

function drawRoot(): void {
  const root = document.getElementById('root');
  if (!root) throw new Error('index.html has no #root element');
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}

startApplication(drawRoot).catch((error: unknown) => console.error('The application could not start:', error));
