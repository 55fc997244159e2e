// The grid's selection: a rectangle of cells from an anchor (where it
// started) to a focus (where it ends, the cell the keys move). Rows are
// positions in the grid as shown, so a sorted grid selects what it shows.

export interface CellPoint {
  row: number;
  column: number;
}

export interface GridSelection {
  anchor: CellPoint;
  focus: CellPoint;
}

export interface SelectionBounds {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export function bounds({ anchor, focus }: GridSelection): SelectionBounds {
  return {
    top: Math.min(anchor.row, focus.row),
    bottom: Math.max(anchor.row, focus.row),
    left: Math.min(anchor.column, focus.column),
    right: Math.max(anchor.column, focus.column),
  };
}

export function contains(selection: GridSelection | null, row: number, column: number): boolean {
  if (!selection) return false;
  const { top, bottom, left, right } = bounds(selection);
  return row >= top && row <= bottom && column >= left && column <= right;
}

export function singleCell(point: CellPoint): GridSelection {
  return { anchor: point, focus: point };
}

export function selectAll(rowCount: number, columnCount: number): GridSelection | null {
  if (rowCount === 0 || columnCount === 0) return null;
  return { anchor: { row: 0, column: 0 }, focus: { row: rowCount - 1, column: columnCount - 1 } };
}

// Whole rows: every column from the first to the last.
export function coversWholeRows(selection: GridSelection, columnCount: number): boolean {
  const { left, right } = bounds(selection);
  return left === 0 && right === columnCount - 1;
}

// A key on a grid with a selection: arrows, Page Up/Down, Home and End move
// the focus (with Shift the anchor stays, so the rectangle grows). Null for
// keys that do not move it.
export function movedSelection(
  selection: GridSelection,
  key: string,
  extend: boolean,
  size: { rowCount: number; columnCount: number; pageRows: number },
): GridSelection | null {
  const { row, column } = selection.focus;
  const lastRow = size.rowCount - 1;
  const lastColumn = size.columnCount - 1;
  let next: CellPoint;
  switch (key) {
    case 'ArrowDown':
      next = { row: row + 1, column };
      break;
    case 'ArrowUp':
      next = { row: row - 1, column };
      break;
    case 'ArrowRight':
      next = { row, column: column + 1 };
      break;
    case 'ArrowLeft':
      next = { row, column: column - 1 };
      break;
    case 'PageDown':
      next = { row: row + size.pageRows, column };
      break;
    case 'PageUp':
      next = { row: row - size.pageRows, column };
      break;
    case 'Home':
      next = { row: 0, column };
      break;
    case 'End':
      next = { row: lastRow, column };
      break;
    default:
      return null;
  }
  const focus = {
    row: Math.max(0, Math.min(lastRow, next.row)),
    column: Math.max(0, Math.min(lastColumn, next.column)),
  };
  return extend ? { anchor: selection.anchor, focus } : singleCell(focus);
}
