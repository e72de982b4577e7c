// Anchors the subsystem library while its folders add their sources.
