// The form-field family: react-hook-form state, zod rules, and one identity
// per field that links label, control and message.
import './Form.css';

import { zodResolver } from '@hookform/resolvers/zod';
import { Slot } from '@radix-ui/react-slot';
import {
  createContext,
  forwardRef,
  useContext,
  useId,
  type ComponentPropsWithoutRef,
  type ComponentRef,
  type HTMLAttributes,
  type LabelHTMLAttributes,
} from 'react';
import {
  Controller,
  FormProvider,
  useForm,
  useFormContext,
  useFormState,
  type ControllerProps,
  type DefaultValues,
  type FieldPath,
  type FieldValues,
} from 'react-hook-form';
import type { z } from 'zod';

import { joinClasses } from './Button';

export const Form = FormProvider;

// Checks run on submit; after the first submit every change checks its field again.
export function useZodForm<TSchema extends z.ZodType<FieldValues, z.ZodTypeDef, FieldValues>>(
  schema: TSchema,
  defaultValues: DefaultValues<z.input<TSchema>>,
) {
  return useForm<z.input<TSchema>, unknown, z.output<TSchema>>({
    resolver: zodResolver(schema),
    defaultValues,
    mode: 'onSubmit',
    reValidateMode: 'onChange',
    shouldFocusError: true,
  });
}

const FieldNameContext = createContext<string | null>(null);
const ItemIdContext = createContext<string | null>(null);

export function FormField<TFieldValues extends FieldValues, TName extends FieldPath<TFieldValues>>(
  props: ControllerProps<TFieldValues, TName>,
) {
  return (
    <FieldNameContext.Provider value={props.name}>
      <Controller {...props} />
    </FieldNameContext.Provider>
  );
}

export function useFormField() {
  const name = useContext(FieldNameContext);
  const itemId = useContext(ItemIdContext);
  if (name === null) throw new Error('useFormField belongs inside a <FormField>');
  if (itemId === null) throw new Error('useFormField belongs inside a <FormItem>');
  const { getFieldState } = useFormContext();
  const formState = useFormState({ name });
  const { error } = getFieldState(name, formState);
  return {
    name,
    controlId: `${itemId}-control`,
    messageId: `${itemId}-message`,
    error,
  };
}

export const FormItem = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function FormItem(
  { className, ...rest },
  ref,
) {
  const id = useId();
  return (
    <ItemIdContext.Provider value={id}>
      <div ref={ref} className={joinClasses('form-item', className)} {...rest} />
    </ItemIdContext.Provider>
  );
});

export const FormLabel = forwardRef<HTMLLabelElement, LabelHTMLAttributes<HTMLLabelElement>>(function FormLabel(
  { className, ...rest },
  ref,
) {
  const { controlId, error } = useFormField();
  return (
    <label
      ref={ref}
      htmlFor={controlId}
      className={joinClasses('form-label', className)}
      data-error={error ? '' : undefined}
      {...rest}
    />
  );
});

export const FormControl = forwardRef<ComponentRef<typeof Slot>, ComponentPropsWithoutRef<typeof Slot>>(
  function FormControl(props, ref) {
    const { controlId, messageId, error } = useFormField();
    return (
      <Slot
        ref={ref}
        id={controlId}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? messageId : undefined}
        {...props}
      />
    );
  },
);

export const FormMessage = forwardRef<HTMLParagraphElement, HTMLAttributes<HTMLParagraphElement>>(
  function FormMessage({ className, ...rest }, ref) {
    const { messageId, error } = useFormField();
    const text = error?.message;
    if (!text) return null;
    return (
      <p ref={ref} id={messageId} className={joinClasses('form-message', className)} {...rest}>
        {text}
      </p>
    );
  },
);
