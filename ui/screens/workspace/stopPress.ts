// A Stop that takes the place of the button just pressed appears under the
// pointer: the second click of a double click on that button lands on Stop,
// and must not cancel what the first click began.
import type { MouseEvent } from 'react';

// Whether a press on Stop stops: a key press (count 0) or a single click, never
// the later clicks of a multiple click.
export function stopsOnPress(clickCount: number): boolean {
  return clickCount <= 1;
}

// The click handler of a Stop button.
export function stopPress(onStop: () => void): (event: MouseEvent) => void {
  return (event) => {
    if (stopsOnPress(event.detail)) onStop();
  };
}
