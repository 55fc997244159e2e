// The list widgets of the settings screens: titled sections of rows, each row
// a title over a quieter line with its buttons at the right.
import './SettingsList.css';

import { useId, useState, type ReactNode } from 'react';

import { Button } from '../../controls/Button';
import { PlusIcon } from '../../controls/icons';
import { Switch } from '../../controls/Switch';
import { Input } from '../../controls/TextBox';

export interface ListSectionProps {
  title?: string;
  onClickAdd?: () => void;
  children?: ReactNode;
}

export function ListSection({ title, onClickAdd, children }: ListSectionProps) {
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
}

export function ListRow({ title, subtitle, actions }: ListRowProps) {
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
  // Called with each whole number of at least 1 the box comes to hold.
  onValueChange: (value: number) => void;
}

const wholeNumberText = /^[1-9]\d{0,14}$/;

export function NumberRow({ title, description, value, onValueChange }: NumberRowProps) {
  const titleId = useId();
  const descriptionId = useId();
  const [text, setText] = useState(String(value));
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
        <Input
          kind="number"
          className="list-row__number"
          min={1}
          value={text}
          aria-labelledby={titleId}
          aria-describedby={descriptionId}
          onChange={(event) => {
            setText(event.target.value);
            if (wholeNumberText.test(event.target.value)) onValueChange(Number(event.target.value));
          }}
          // What is not a whole number of at least 1 goes back to the value in force.
          onBlur={() => setText(String(value))}
        />
      </div>
    </div>
  );
}
