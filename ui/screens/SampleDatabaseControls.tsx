// "Try a sample database" and "Remove sample database": the buttons that make
// and remove the app's own sample database, with what they are doing and
// what went wrong in words beside them.
import './SampleDatabaseControls.css';

import { useState } from 'react';

import { errorMessage } from '../core/common/log';
import { removeSampleDatabase, trySampleDatabase } from '../core/settings/sampleDatabase';
import { Button } from '../controls/Button';

type Progress = { kind: 'idle' } | { kind: 'busy' } | { kind: 'failed'; message: string };

function useSampleAction(action: () => Promise<unknown>) {
  const [progress, setProgress] = useState<Progress>({ kind: 'idle' });
  const run = () => {
    setProgress({ kind: 'busy' });
    action().then(
      () => setProgress({ kind: 'idle' }),
      (error: unknown) => setProgress({ kind: 'failed', message: errorMessage(error) }),
    );
  };
  return [progress, run] as const;
}

function Failure({ progress }: { progress: Progress }) {
  if (progress.kind !== 'failed') return null;
  return (
    <p className="sample-database__failure" role="alert">
      {progress.message}
    </p>
  );
}

export function TrySampleDatabaseButton({ variant = 'default' }: { variant?: 'default' | 'primary' }) {
  const [progress, start] = useSampleAction(trySampleDatabase);
  return (
    <div className="sample-database">
      <Button variant={variant} disabled={progress.kind === 'busy'} onClick={start}>
        {progress.kind === 'busy' ? 'Starting the sample database…' : 'Try a sample database'}
      </Button>
      <Failure progress={progress} />
    </div>
  );
}

// Asks before it deletes: the cluster's folder goes, with anything the user
// did to it.
export function RemoveSampleDatabaseButton() {
  const [confirming, setConfirming] = useState(false);
  const [progress, remove] = useSampleAction(removeSampleDatabase);
  if (!confirming) {
    return (
      <Button variant="default" onClick={() => setConfirming(true)}>
        Remove sample database
      </Button>
    );
  }
  return (
    <div className="sample-database sample-database--confirm" role="group" aria-label="Remove sample database">
      <span className="sample-database__question">Delete the sample database and its folder?</span>
      <Button variant="default" disabled={progress.kind === 'busy'} onClick={() => setConfirming(false)}>
        Cancel
      </Button>
      <Button variant="primary" disabled={progress.kind === 'busy'} onClick={remove}>
        {progress.kind === 'busy' ? 'Removing…' : 'Remove'}
      </Button>
      <Failure progress={progress} />
    </div>
  );
}
