// What a first start shows under the title bar: the two things to set up
// before the workspace can be used, each leading into the settings sheet.
import './WelcomeChecklist.css';

import { useConfig } from '../core/hooks';
import { isConfigured } from '../core/generation/models';
import { Button } from '../controls/Button';
import { CheckIcon, LogoMark } from '../controls/icons';
import { isSampleConnection } from '../core/settings/sampleDatabase';
import { TrySampleDatabaseButton } from './SampleDatabaseControls';
import { useScreenRouter } from './screenRouter';
import { LocalServerOffers } from './settings/LocalServerOffers';

export interface ChecklistItemProps {
  label: string;
  isComplete: boolean;
  addLabel: string;
  editLabel: string;
  onClick: () => void;
}

export function ChecklistItem({ label, isComplete, addLabel, editLabel, onClick }: ChecklistItemProps) {
  return (
    <div className="checklist-item" data-complete={isComplete ? '' : undefined}>
      <div className="checklist-item__label">
        {isComplete && <CheckIcon size={15} className="checklist-item__check" />}
        {isComplete ? <s>{label}</s> : <span>{label}</span>}
      </div>
      <Button variant={isComplete ? 'default' : 'primary'} onClick={onClick}>
        {isComplete ? editLabel : addLabel}
      </Button>
    </div>
  );
}

export function WelcomeChecklist() {
  const databases = useConfig('databases');
  const openAiKey = useConfig('openAiKey');
  const lmStudioUrl = useConfig('lmStudioUrl');
  const compatibleUrl = useConfig('compatibleUrl');
  const { goToScreen } = useScreenRouter();
  const providersDone = isConfigured(openAiKey) || isConfigured(lmStudioUrl) || isConfigured(compatibleUrl);
  return (
    <main className="welcome-checklist">
      <LogoMark size={24} />
      <h1 className="welcome-checklist__heading">Welcome to Corvane!</h1>
      <p className="welcome-checklist__line">Before you can begin using Corvane, there are a few things to setup.</p>
      <div className="welcome-checklist__items">
        <ChecklistItem
          label="Add your first database"
          isComplete={databases.length > 0}
          addLabel="Add a database"
          editLabel="Edit database"
          onClick={() => goToScreen('manage_db', { database: databases[0] ?? null })}
        />
        {!databases.some(isSampleConnection) && (
          <div className="checklist-sample">
            <span>No database at hand? Ask a music store’s sales, on a server of Corvane’s own.</span>
            <TrySampleDatabaseButton />
          </div>
        )}
        <ChecklistItem
          label="Configure AI model providers"
          isComplete={providersDone}
          addLabel="Configure"
          editLabel="Edit providers"
          onClick={() => goToScreen('model_providers')}
        />
        {!providersDone && <LocalServerOffers />}
      </div>
    </main>
  );
}
