import './Select.css';

import * as SelectPrimitive from '@radix-ui/react-select';
import { forwardRef, useEffect, useState, type CSSProperties } from 'react';

import { joinClasses } from './Button';
import { CaretSortIcon, CheckIcon, ChevronDownIcon, ChevronUpIcon } from './icons';
import { pageStyleNonce } from './styleNonce';

export interface SelectItem {
  value: string;
  text: string;
  disabled?: boolean;
  // Items of one group follow each other under the group's heading.
  group?: string;
}

function groupsOf(items: readonly SelectItem[]): { name: string | undefined; items: SelectItem[] }[] {
  const groups: { name: string | undefined; items: SelectItem[] }[] = [];
  for (const item of items) {
    const last = groups[groups.length - 1];
    if (last && last.name === item.group) last.items.push(item);
    else groups.push({ name: item.group, items: [item] });
  }
  return groups;
}

export interface SelectProps {
  value: string | null;
  placeholder: string;
  items: readonly SelectItem[];
  onValueChange: (value: string) => void;
  onOpenChange?: (open: boolean) => void;
  // The value is a suggestion the owner has not stored: picking it still
  // counts as a choice and reaches onValueChange.
  suggested?: boolean;
  className?: string;
  style?: CSSProperties;
  id?: string;
  disabled?: boolean;
  'aria-label'?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
  'aria-invalid'?: boolean;
}

function renderItem(item: SelectItem) {
  return (
    <SelectPrimitive.Item
      key={item.value}
      value={item.value}
      className="select-item"
      {...(item.disabled ? { disabled: true } : {})}
    >
      <SelectPrimitive.ItemText>{item.text}</SelectPrimitive.ItemText>
      <span className="select-item__mark">
        <SelectPrimitive.ItemIndicator className="select-item__check">
          <CheckIcon size={16} />
        </SelectPrimitive.ItemIndicator>
      </span>
    </SelectPrimitive.Item>
  );
}

// While a list is open, Radix hides the rest of the page from assistive
// technology (aria-hidden) but leaves it focusable; the same parts are made
// inert too, so that nothing hidden can take the focus. Radix hides them once
// the list has drawn, hence the watch for its marks.
function useInertWhileOpen(open: boolean) {
  useEffect(() => {
    if (!open) return undefined;
    const made = new Set<HTMLElement>();
    const follow = () => {
      for (const element of document.querySelectorAll<HTMLElement>('[data-aria-hidden]')) {
        if (element.inert || made.has(element)) continue;
        element.inert = true;
        made.add(element);
      }
    };
    follow();
    const marks = new MutationObserver(follow);
    marks.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-aria-hidden'] });
    return () => {
      marks.disconnect();
      for (const element of made) element.inert = false;
    };
  }, [open]);
}

// Controlled: the trigger shows the owner's value, whatever was picked last.
export const Select = forwardRef<HTMLButtonElement, SelectProps>(function Select(
  { value, placeholder, items, onValueChange, onOpenChange, suggested, className, style, disabled, ...triggerProps },
  ref,
) {
  // The trigger's text comes from the list, not from Radix's mirror of the
  // picked item, so a value the list does not hold shows nothing.
  const current = value === null ? undefined : items.find((item) => item.value === value);
  // Radix reports only a change of value, so a suggestion is given to it as no
  // value at all and shown in the placeholder's place.
  const shownAsSuggestion = suggested === true && current !== undefined;
  const [open, setOpen] = useState(false);
  useInertWhileOpen(open);
  return (
    <SelectPrimitive.Root
      value={shownAsSuggestion ? '' : (value ?? '')}
      onValueChange={onValueChange}
      onOpenChange={(next) => {
        setOpen(next);
        onOpenChange?.(next);
      }}
      {...(disabled ? { disabled } : {})}
    >
      <SelectPrimitive.Trigger ref={ref} className={joinClasses('select-trigger', className)} style={style} {...triggerProps}>
        {/* Radix drops a class given to Value, so the ellipsis box wraps it. */}
        <span className="select-trigger__text">
          <SelectPrimitive.Value placeholder={shownAsSuggestion ? (current?.text ?? placeholder) : placeholder}>{current?.text ?? ''}</SelectPrimitive.Value>
        </span>
        <SelectPrimitive.Icon asChild>
          <CaretSortIcon size={16} className="select-trigger__icon" />
        </SelectPrimitive.Icon>
      </SelectPrimitive.Trigger>
      <SelectPrimitive.Portal>
        {/* The open list is a region of the page named as its select, as all
            the page's content sits in one. */}
        <div
          role="region"
          {...(triggerProps['aria-label'] !== undefined ? { 'aria-label': triggerProps['aria-label'] } : {})}
          {...(triggerProps['aria-labelledby'] !== undefined ? { 'aria-labelledby': triggerProps['aria-labelledby'] } : {})}
        >
        <SelectPrimitive.Content className="select-content" position="popper" side="bottom" sideOffset={4}>
          <SelectPrimitive.ScrollUpButton className="select-scroll">
            <ChevronUpIcon />
          </SelectPrimitive.ScrollUpButton>
          <SelectPrimitive.Viewport className="select-viewport" nonce={pageStyleNonce()}>
            {groupsOf(items).map((group, index) =>
              group.name === undefined ? (
                group.items.map(renderItem)
              ) : (
                <SelectPrimitive.Group key={`${index}:${group.name}`} className="select-group">
                  <SelectPrimitive.Label className="select-group__label">{group.name}</SelectPrimitive.Label>
                  {group.items.map(renderItem)}
                </SelectPrimitive.Group>
              ),
            )}
          </SelectPrimitive.Viewport>
          <SelectPrimitive.ScrollDownButton className="select-scroll">
            <ChevronDownIcon />
          </SelectPrimitive.ScrollDownButton>
        </SelectPrimitive.Content>
        </div>
      </SelectPrimitive.Portal>
    </SelectPrimitive.Root>
  );
});
