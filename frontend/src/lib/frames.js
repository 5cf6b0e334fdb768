// Timing against the web view's frames.

// Resolves once the next frame is on screen: a frame is drawn after its animation callbacks,
// and the callbacks of the frame after it come once it is shown. A view that shows no frames
// (hidden or minimised) resolves after `limit` milliseconds all the same.
export function afterNextFrameShown(limit = 250) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limit);
    requestAnimationFrame(() =>
      requestAnimationFrame(() =>
        setTimeout(() => {
          clearTimeout(timer);
          resolve();
        }, 0),
      ),
    );
  });
}
