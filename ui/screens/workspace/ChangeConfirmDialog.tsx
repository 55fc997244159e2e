// Execute's question before SQL that changes data or schema runs on a
// connection that allows changes: what will change, and what the check
// could not tell. Cancel is the default.
import { ConfirmDialog } from '../../controls/ConfirmDialog';
import type { ChangeConfirmation } from '../../core/sql/changeConfirmation';

export interface AskedChange {
  confirmation: ChangeConfirmation;
  // The connection's name as the title bar shows it.
  connection: string;
  answer: (run: boolean) => void;
}

export function ChangeConfirmDialog({ asked }: { asked: AskedChange | null }) {
  const changes = asked?.confirmation.changes ?? [];
  const notices = asked?.confirmation.notices ?? [];
  const title =
    changes.length > 0 ? `Run these changes on ${asked?.connection ?? ''}?` : `Run SQL that was not checked on ${asked?.connection ?? ''}?`;
  return (
    <ConfirmDialog
      open={asked !== null}
      title={title}
      confirmText="Run"
      onConfirm={() => asked?.answer(true)}
      onCancel={() => asked?.answer(false)}
    >
      {changes.length > 0 && (
        <ul className="change-confirm-list">
          {changes.map((change, index) => (
            <li key={index}>{change}</li>
          ))}
        </ul>
      )}
      {notices.map((notice, index) => (
        <p key={index} className="change-confirm-notice">
          {notice}
        </p>
      ))}
    </ConfirmDialog>
  );
}
