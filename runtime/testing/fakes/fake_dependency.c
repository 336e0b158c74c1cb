/* Two small libraries for the library-loading tests: the "user" library
 * needs the "dependency" library (DT_NEEDED, no run path), so it loads only
 * when the dependency is found. */

#ifdef FAKE_DEPENDENCY
int fake_dependency_value(void) { return 41; }
#else
int fake_dependency_value(void);
int fake_user_value(void) { return fake_dependency_value() + 1; }
#endif
