int main() { return 0; }  // stands in for a test binary whose sources are not written yet
