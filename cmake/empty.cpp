// The shared library is made only of the subsystem archives.
