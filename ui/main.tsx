import './styles.css';

import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';

import { initShell, installDragRegions, shell, type Shell } from './core/shell';
import { startApplication } from './core/startup';

declare global {
  // The end-to-end tests drive the host through the same client the page uses.
  var corvaneShell: Shell;
}

// The host forwards console output, uncaught errors and unhandled rejections to its log.
globalThis.corvaneShell = shell;
initShell().catch((error: unknown) => console.error('The host did not accept bridge.ready:', error));
installDragRegions(document);

function VersionLine() {
  const [text, setText] = useState('');
  useEffect(() => {
    let current = true;
    shell.app.getVersion().then(
      (version) => current && setText(`Version ${version}`),
      (error: unknown) => current && setText(`Version unknown (${error instanceof Error ? error.message : String(error)})`),
    );
    return () => {
      current = false;
    };
  }, []);
  return <p className="app-version">{text}</p>;
}

function App() {
  return (
    <>
      <div className="title-bar" data-corvane-drag-region="" />
      <main className="home">
        <h1>Corvane</h1>
        <VersionLine />
      </main>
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
