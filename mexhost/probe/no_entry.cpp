// A shared object that is no MEX file: it exports no mexFunction.
__attribute__((visibility("default"))) int notAMexFile() { return 0; }
