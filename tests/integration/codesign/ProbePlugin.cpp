// A library the probe loads after it has been checked.
extern "C" int codesignProbePlugin()
{
    return 1;
}
