import './styles.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { initShell, installDragRegions, shell, type Shell } from './core/shell';
import { startApplication } from './core/startup';
import { MainWorkspace } from './screens/MainWorkspace';

declare global {
  // The end-to-end tests drive the host through the same client the page uses.
  var corvaneShell: Shell;
}

// The host forwards console output, uncaught errors and unhandled rejections to its log.
globalThis.corvaneShell = shell;
initShell().catch((error: unknown) => console.error('The host did not accept bridge.ready:', error));
installDragRegions(document);

function App() {
  return (
    <>
      {/* The window has no title of its own: this strip is where it is dragged. */}
      <div className="title-bar" data-corvane-drag-region="" />
      <MainWorkspace />
    </>
  );
}

function drawRoot(): void {
  const root = document.getElementById('root');
  if (!root) throw new Error('index.html has no #root element');
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

startApplication(drawRoot).catch((error: unknown) => console.error('The application could not start:', error));
