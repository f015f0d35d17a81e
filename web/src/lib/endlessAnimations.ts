// Endless animations step a few times a second (index.css), and each step is
// a repaint. Started at different moments, as status dots are when their
// agents start working, their steps fall at different moments too: 32 pulsing
// dots would repaint 64 times a second. Every endless animation is started at
// the origin of the document's timeline instead, so that the steps of all of
// them fall on the same moments and are painted together.

/** Puts every endless animation running in `doc` on the timeline's origin as it starts; answers how to stop doing so. */
export function alignEndlessAnimations(doc: Document = document): () => void {
  const align = () => {
    for (const animation of doc.getAnimations()) {
      // Animations that end (a panel sliding in, a flash) keep their own start.
      if (animation.effect?.getTiming().iterations === Infinity && animation.startTime !== 0) animation.startTime = 0;
    }
  };
  doc.addEventListener("animationstart", align, true);
  return () => doc.removeEventListener("animationstart", align, true);
}
