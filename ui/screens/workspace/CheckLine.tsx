// The check's status near Execute: "Checking…", the estimate with its
// warnings, the database's refusal in its own words, a repair under way, or
// why there was no check.
import type { RepairStatus } from '../../core/generation/repairRounds';

export type ShownCheck = RepairStatus;

export function CheckLine({ check }: { check: ShownCheck | null }) {
  return (
    // Always there, so that a screen reader hears each new state.
    <div className="check-line" role="status" aria-live="polite" data-state={check?.state ?? 'none'}>
      {check === null ? null : check.state === 'checking' ? (
        <span className="check-line-text">Checking…</span>
      ) : (
        <>
          <span className="check-line-text">{check.text}</span>
          {check.state === 'checked' && check.warnings.length > 0 && (
            <ul className="check-line-warnings">
              {check.warnings.map((warning) => (
                <li key={warning}>{warning}</li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}
