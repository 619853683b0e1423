// Placeholder resource compiler.
int main() { return 1; }
