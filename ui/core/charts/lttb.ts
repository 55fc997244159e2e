// Largest-Triangle-Three-Buckets: the points of a long line that keep its
// shape at a given number of points. The first and last points stay; from
// each bucket between, the point making the largest triangle with the point
// kept before it and the mean of the next bucket. Peaks and dips survive,
// which an every-nth sample would lose.

// The indexes of the kept points, ascending. `x` must be ascending.
export function largestTriangleThreeBuckets(x: ArrayLike<number>, y: ArrayLike<number>, threshold: number): Uint32Array {
  const length = x.length;
  if (threshold >= length || threshold < 3) return Uint32Array.from({ length }, (_, index) => index);
  const kept = new Uint32Array(threshold);
  const bucketSize = (length - 2) / (threshold - 2);
  let previous = 0;
  kept[0] = 0;
  for (let bucket = 0; bucket < threshold - 2; bucket += 1) {
    const nextStart = Math.floor((bucket + 1) * bucketSize) + 1;
    const nextEnd = Math.min(Math.floor((bucket + 2) * bucketSize) + 1, length);
    let meanX = 0;
    let meanY = 0;
    for (let index = nextStart; index < nextEnd; index += 1) {
      meanX += x[index] as number;
      meanY += y[index] as number;
    }
    const nextCount = Math.max(nextEnd - nextStart, 1);
    meanX /= nextCount;
    meanY /= nextCount;
    const start = Math.floor(bucket * bucketSize) + 1;
    const end = Math.floor((bucket + 1) * bucketSize) + 1;
    const previousX = x[previous] as number;
    const previousY = y[previous] as number;
    let largest = -1;
    let chosen = start;
    for (let index = start; index < end; index += 1) {
      const area = Math.abs(
        (previousX - meanX) * ((y[index] as number) - previousY) - (previousX - (x[index] as number)) * (meanY - previousY),
      );
      if (area > largest) {
        largest = area;
        chosen = index;
      }
    }
    kept[bucket + 1] = chosen;
    previous = chosen;
  }
  kept[threshold - 1] = length - 1;
  return kept;
}
