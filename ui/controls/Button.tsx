import './Button.css';

import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from 'react';

import { ExternalLinkIcon } from './icons';

export type ButtonVariant = 'default' | 'primary' | 'titleBar' | 'link';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  icon?: ReactNode;
}

export function joinClasses(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'default', icon, className, type = 'button', children, ...rest },
  ref,
) {
  return (
    <button ref={ref} type={type} className={joinClasses('button', `button--${variant}`, className)} {...rest}>
      {icon}
      {children}
      {variant === 'link' && <ExternalLinkIcon size={16} className="button__external" />}
    </button>
  );
});
