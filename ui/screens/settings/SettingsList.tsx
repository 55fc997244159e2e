// The list widgets of the settings screens: titled sections of rows, each row
// a title over a quieter line with its buttons at the right.
import './SettingsList.css';

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

import { Button } from '../../controls/Button';
import { PlusIcon } from '../../controls/icons';
import { Switch } from '../../controls/Switch';
import { Input } from '../../controls/TextBox';
import { wholeNumberIn } from './wholeNumber';

export interface ListSectionProps {
  title?: string;
  onClickAdd?: () => void;
  // More ways to add, beside Add.
  addExtras?: ReactNode;
  children?: ReactNode;
}

export function ListSection({ title, onClickAdd, addExtras, children }: ListSectionProps) {
  return (
    <section className="list-section">
      {title !== undefined && (
        <h3 className="list-section__title">
          <span>{title}</span>
        </h3>
      )}
      <div
        className="list-section__rows"
        data-titled={title !== undefined ? '' : undefined}
        data-closed={onClickAdd ? undefined : ''}
      >
        {children}
        {onClickAdd && (
          <div className="list-section__add">
            <Button variant="primary" icon={<PlusIcon size={15} />} onClick={onClickAdd}>
              Add
            </Button>
            {addExtras}
          </div>
        )}
      </div>
    </section>
  );
}

export interface ListRowAction {
  label: string;
  onClick: () => void;
}

export interface ListRowProps {
  title: string;
  subtitle: string;
  actions: readonly ListRowAction[];
  // Controls of the row's own, after its buttons.
  children?: ReactNode;
}

export function ListRow({ title, subtitle, actions, children }: ListRowProps) {
  return (
    <div className="list-row">
      <div className="list-row__text">
        <div className="list-row__title">{title}</div>
        <div className="list-row__subtitle">{subtitle}</div>
      </div>
      <div className="list-row__actions">
        {actions.map((action) => (
          <Button key={action.label} variant="default" onClick={action.onClick}>
            {action.label}
          </Button>
        ))}
        {children}
      </div>
    </div>
  );
}

export interface SwitchRowProps {
  title: string;
  description: string;
  // null while the state is not known yet: no switch shows rather than a wrong one.
  checked: boolean | null;
  disabled?: boolean;
  onCheckedChange: (checked: boolean) => void;
}

export function SwitchRow({ title, description, checked, disabled = false, onCheckedChange }: SwitchRowProps) {
  const titleId = useId();
  const descriptionId = useId();
  return (
    <div className="list-row">
      <div className="list-row__text">
        <div className="list-row__title" id={titleId}>
          {title}
        </div>
        <div className="list-row__description" id={descriptionId}>
          {description}
        </div>
      </div>
      <div className="list-row__actions">
        {checked === null ? (
          <span className="list-row__switch-placeholder" />
        ) : (
          <Switch
            checked={checked}
            disabled={disabled}
            onCheckedChange={onCheckedChange}
            aria-labelledby={titleId}
            aria-describedby={descriptionId}
          />
        )}
      </div>
    </div>
  );
}

export interface NumberRowProps {
  title: string;
  description: string;
  value: number;
  // The largest number taken, and the smallest (1 unless given).
  max: number;
  min?: number;
  // Shown under the description while the box holds no number from min to max.
  message: string;
  // Called with the number the box holds when the user leaves it (or presses
  // Return, or the row goes away) and it is a whole number from min to max.
  onValueChange: (value: number) => void;
}

// A number is saved when the user is done with it, not on each keystroke: on
// the way to "1.5" the box holds "1", which is no number the user meant. A
// text that is no whole number in range is never saved; it stays in the box,
// with the message, and the value in force stays as it was.
export function NumberRow({ title, description, value, max, min = 1, message, onValueChange }: NumberRowProps) {
  const titleId = useId();
  const descriptionId = useId();
  const messageId = useId();
  const [text, setText] = useState(String(value));
  const typed = wholeNumberIn(text, min, max);
  const commit = useLatest(() => {
    if (typed === null) return;
    if (typed !== value) onValueChange(typed);
    setText(String(typed));
  });
  useEffect(() => () => commit.current(), [commit]);
  return (
    <div className="list-row">
      <div className="list-row__text">
        <div className="list-row__title" id={titleId}>
          {title}
        </div>
        <div className="list-row__description" id={descriptionId}>
          {description}
        </div>
        {typed === null && (
          <p className="list-row__message" id={messageId}>
            {message}
          </p>
        )}
      </div>
      <div className="list-row__actions">
        <Input
          inputMode="numeric"
          className="list-row__number"
          value={text}
          aria-labelledby={titleId}
          // The same name when the title is scrolled out of the sheet's view,
          // where checkers take a label for hidden.
          aria-label={title}
          aria-describedby={typed === null ? `${descriptionId} ${messageId}` : descriptionId}
          aria-invalid={typed === null ? true : undefined}
          onChange={(event) => setText(event.target.value)}
          onBlur={() => commit.current()}
          onKeyDown={(event) => {
            if (event.key === 'Enter') commit.current();
          }}
        />
      </div>
    </div>
  );
}

// A ref that always holds the latest function, for an effect's cleanup.
function useLatest<T>(latest: T): { readonly current: T } {
  const ref = useRef(latest);
  useLayoutEffect(() => {
    ref.current = latest;
  });
  return ref;
}
