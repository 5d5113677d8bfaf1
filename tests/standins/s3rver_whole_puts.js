#!/usr/bin/env node
// s3rver with three changes: a PUT replaces an object only once its whole body arrived, a
// bucket's PUT is answered only after its body was read, and a range of an empty object
// is answered 416 as S3 answers it.
//
//   node s3rver_whole_puts.js <s3rver's bin/s3rver.js> <s3rver's arguments>
//
// s3rver writes a PUT's body straight into the object's file, which it opens (and so
// empties) when the request begins. A PUT cut off mid-body therefore leaves part of an
// object, and on a busy machine the late open of a cut-off PUT can even empty an object
// that a later PUT of the same key had stored whole, while its metadata still names the
// whole one. S3 itself stores a PUT whole or not at all: here the body goes to a file of
// its own beside the object and takes the object's place when the request ended well.
'use strict';

const crypto = require('crypto');
const path = require('path');
const { Transform } = require('stream');

const script = process.argv[2];
const root = path.dirname(path.dirname(path.resolve(script)));
const fs = require(require.resolve('fs-extra', { paths: [root] }));
const FilesystemStore = require(path.join(root, 'lib', 'stores', 'filesystem.js'));

FilesystemStore.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.mkdirp(path.dirname(objectPath));
  // Not named like an object, so no listing shows it.
  const partPath = `${objectPath}.part-${crypto.randomBytes(8).toString('hex')}`;
  const md5Context = crypto.createHash('md5');
  let size = 0;
  try {
    await new Promise((resolve, reject) => {
      const writeStream = fs.createWriteStream(partPath);
      writeStream.on('error', reject).on('finish', resolve);
      if (Buffer.isBuffer(object.content)) {
        md5Context.update(object.content);
        size = object.content.length;
        writeStream.end(object.content);
        return;
      }
      let ended = false;
      const fail = err => {
        writeStream.destroy();
        reject(err);
      };
      object.content
        .on('end', () => {
          ended = true;
        })
        .on('error', fail)
        .on('close', () => {
          if (!ended) fail(new Error('the request ended before its body'));
        })
        .pipe(
          new Transform({
            transform(chunk, encoding, callback) {
              md5Context.update(chunk, encoding);
              size += chunk.length;
              callback(null, chunk);
            },
          }),
        )
        .pipe(writeStream);
    });
  } catch (err) {
    await fs.remove(partPath).catch(() => {});
    throw err;
  }
  await fs.rename(partPath, objectPath);
  const md5 = md5Context.digest('hex');
  await this.putMetadata(object.bucket, object.key, object.metadata, md5);
  return { size, md5 };
};

// s3rver answers a bucket's PUT without reading its body (the bucket's configuration), so
// on a busy machine the answer can reach a client that has not sent the body yet, which
// then fails the request as cut off. S3 reads the configuration before it answers.
const bucketController = require(path.join(root, 'lib', 'controllers', 'bucket.js'));
const putBucket = bucketController.putBucket;
bucketController.putBucket = async function putBucketAfterItsBody(ctx) {
  if (!ctx.req.readableEnded) {
    // As S3, no bucket for a request cut off before its body ended.
    await new Promise((resolve, reject) => {
      ctx.req
        .on('end', resolve)
        .on('error', reject)
        .on('close', () => reject(new Error('the request ended before its body')));
      ctx.req.resume();
    });
  }
  return putBucket(ctx);
};

// s3rver answers a range of an empty object with 206, "Content-Range: bytes 0-0/0" and a
// Content-Length of 1, and sends no byte: a reply no client can take. An empty object has
// no byte 0, and S3 answers such a range (as any that starts at or past the end) with
// 416 InvalidRange; the client then asks for the whole object.
const getObject = FilesystemStore.prototype.getObject;
FilesystemStore.prototype.getObject = async function getObjectWithinItsSize(bucket, key, options) {
  const object = await getObject.call(this, bucket, key, options);
  if (object && object.range && object.content && object.range.start >= object.size) {
    object.content.destroy();
    object.content = null;
  }
  return object;
};

process.argv = [process.argv[0], script, ...process.argv.slice(3)];
require(path.resolve(script));
